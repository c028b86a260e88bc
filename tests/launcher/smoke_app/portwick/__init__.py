"""A small stand-in application for product builds without wxPython.

It is packed and run exactly as the real application is, and answers the
questions the product tests ask of the executable (see __main__)."""
