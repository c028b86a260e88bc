"""The application module: its start-up order and the names the rest of the application knows it by.

Loading this module reads the version, loads the installer, makes the process
DPI aware and chooses the usbipd command, in that order; `main` then runs the
application on its one event loop.

Each concern lives in a module of its own:
- `app`: the process-wide main window (`gui`), message boxes, the status bar,
  and the requests queued on the loop (refresh, installer, device events);
- `notices`: the problems the user is told about until they are mended;
- `process`: `run`, the one way to run an outside program;
- `usbipd`: the usbipd command, its version, the device list, bind, unbind,
  attach and detach;
- `wsl_udev`: the udev rules inside WSL;
- `device_manager`: refresh, auto-attach and the stored profiles;
- `main_window`: the main window;
- `usb_monitor`: device-change notifications;
- `install`: the prerequisite installer;
- `startup`: the command line, the single-instance rule and `amain`.

The values that change while the application runs (`gui`, `INSTALLED_DEPS`,
`USBIPD`, `USBIPD_VERSION`) are read here from their own modules at each
access, and writes to them here go there too.
"""

# ruff: noqa: E402 (the imports below run in the start-up order)
import sys

from .version import __version__  # noqa: F401
from . import app

install = app.optional_module("install")
app.set_dpi_awareness()
from . import usbipd  # chooses the usbipd command

from .app import (  # noqa: F401
    WINDOW_TITLE,
    WM_SHOW_EXISTING,
    get_icon,
    get_resource,
    install_deps,
    message_box,
    optional_module,
    refresh,
    set_dpi_awareness,
    set_status_text,
    windows_events_callback,
)
from .device_manager import (  # noqa: F401
    ATTACH_ATTEMPTS,
    ATTACH_RETRY_PAUSE,
    REFRESH_BUSY_DELAY,
    SERIAL_PORT_YIELD,
    DeviceManager,
    RowList,
    generic_device_name,
    inspect_usb_devices,
    serial_port_map,
)
from .main_window import Portwick  # noqa: F401
from .process import run  # noqa: F401
from .records import Device, ProcResult, Profile, create_profile  # noqa: F401
from .startup import (  # noqa: F401
    DEFAULT_EXPECTED_USBIPD,
    amain,
    expected_usbipd_version,
    hand_over,
    main,
    parse_args,
    register_device_notifications,
    single_instance_name,
    unregister_device_notifications,
    usb_monitor,
)
from .usbipd import (  # noqa: F401
    BIND_SETTLE_SECONDS,
    CLIENT_NOT_INSTALLED,
    DEVICE_IN_USE,
    ELEVATION_HELPER,
    ELEVATION_NOTICE,
    USBIPD_DEFAULT_PATH,
    attach_status,
    attach_usbip,
    bind_bus_id,
    check_usbipd_version,
    detach_usbip,
    device_ident,
    elevated_command,
    list_usbip,
    parse_state,
    unbind_bus_id,
    usbipd_run_admin_if_needed,
)
from .wsl_udev import (  # noqa: F401
    ADD_FAILED,
    GRANT_CAPTION,
    SAVE_FAILED,
    WSL,
    UdevError,
    check_wsl_udev,
    get_existing_udev_rules,
    run_as_root_in_wsl,
    save_udev_rule,
    save_udev_rule_or_report,
    udev_permissive,
    udev_permissive_all,
)

_LIVE_VALUES = {"gui": app, "INSTALLED_DEPS": app, "USBIPD": usbipd, "USBIPD_VERSION": usbipd}


def __getattr__(name):
    home = _LIVE_VALUES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(home, name)


class _Module(type(sys.modules[__name__])):
    """Writes to a live value go to its own module, so no stale copy can hide here."""

    def __setattr__(self, name, value):
        home = _LIVE_VALUES.get(name)
        if home is None:
            super().__setattr__(name, value)
        else:
            setattr(home, name, value)

    def __delattr__(self, name):
        if name not in _LIVE_VALUES:
            super().__delattr__(name)


sys.modules[__name__].__class__ = _Module
