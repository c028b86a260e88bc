"""Portwick: forwards USB devices into WSL by driving the usbipd command line."""
