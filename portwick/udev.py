"""udev rules inside the default WSL distribution: rule texts and the scripts that write them.

Every script runs as root through `wsl --user root sh -c SCRIPT NAME ARGS...`.
Rule texts and the sed expression never become part of the script text: they
travel as positional parameters and are written with `printf '%s\\n'`, so no
quote, backslash or "$" in them is interpreted by the shell (dash's echo would
also rewrite "\\n" and "\\c"). Each script's exit status is that of the file
edit, so a failed write is reported as a failure. Reloading udev afterwards is
best effort: the rules are in place either way and apply at the next start.

A label becomes part of a SYMLINK+= value and a command a RUN+= value, both
between double quotes in a file that udev reads as root: a label is reduced to
a safe set of characters and a command that could leave its quotes is refused.
"""

import re

RULES_FILE = "/etc/udev/rules.d/99-portwick.rules"

ALLOW_ALL_RULES = (
    'SUBSYSTEM=="usb|hidraw",MODE="0666"',
    'SUBSYSTEM=="tty",MODE="0666"',
)

# The name given to the script ($0); the rule data follow as $1, $2, ...
SCRIPT_NAME = "portwick-udev"

START_UDEV_SCRIPT = "pgrep udev || (echo 'starting udev'; service udev restart)"

# Appends "$@" to "$f", one per line. A file edited by hand may lack its
# final line break; the first new rule must not be glued to its last line.
APPEND_LINES = (
    'mkdir -p "${f%/*}" && '
    '{ [ ! -s "$f" ] || [ -z "$(tail -c 1 "$f")" ] || printf \'\\n\' >> "$f"; } && '
    'printf \'%s\\n\' "$@" >> "$f"'
)

# $@: the rule lines to append.
APPEND_SCRIPT = f"""f={RULES_FILE}
{APPEND_LINES} || exit 1
udevadm control --reload-rules
udevadm trigger
exit 0
"""

# $1: a sed expression deleting a device's lines; $2...: the rule lines to append.
REPLACE_SCRIPT = f"""f={RULES_FILE}
d=$1
shift
if [ -e "$f" ]; then sed -i -e "$d" "$f" || exit 1; fi
if [ $# -gt 0 ]; then {APPEND_LINES} || exit 1; fi
udevadm control --reload-rules
udevadm trigger
exit 0
"""

# A missing file holds no rules; a file that cannot be read fails.
READ_SCRIPT = f"""f={RULES_FILE}
[ -e "$f" ] || exit 0
cat "$f"
"""

_HEX = re.compile(r"[0-9A-Fa-f]+")
_SERIAL = re.compile(r"[&0-9A-Za-z]+")
_UNSAFE_LINK_CHARACTER = re.compile(r"[^A-Za-z0-9_.()+-]")
_RUN_VALUE = re.compile(r'RUN\+="([^"]+)"')
_PERMISSIONS = 'MODE="0666"'


def link_name(description):
    """The symbolic link name for a device's label: every character outside
    [A-Za-z0-9_.()+-] becomes "_" (so a blank does too). A name that would be
    empty or begin with "." (a hidden file, or ".." leaving usb/ and tty/) is refused."""
    name = _UNSAFE_LINK_CHARACTER.sub("_", description or "")
    if not name or name.startswith("."):
        raise ValueError(f"unusable link name for the label {description!r}")
    return name


def check_command(command):
    """Refuse an on-connect command that could leave the quotes of its RUN+= value."""
    for character in command:
        if character in '"\\' or ord(character) < 0x20 or ord(character) == 0x7F:
            raise ValueError(f"the command may not hold {character!r}: {command!r}")


def _device_match(vid, pid, serial):
    if not (_HEX.fullmatch(vid) and _HEX.fullmatch(pid) and _SERIAL.fullmatch(serial)):
        raise ValueError(f"not a device identity: {vid!r}, {pid!r}, {serial!r}")
    return f'ATTRS{{idVendor}}=="{vid}",ATTRS{{idProduct}}=="{pid}",ENV{{ID_SERIAL_SHORT}}=="{serial}"'


def device_rules(vid, pid, serial, label, permissions, command=None):
    """The device's usb line and tty line, or no lines with neither permissions nor a command."""
    match = _device_match(vid, pid, serial)
    if not permissions and not command:
        return []
    if command:
        check_command(command)
    name = link_name(label) if permissions else None
    lines = []
    for subsystem, folder in (("usb|hidraw", "usb"), ("tty", "tty")):
        parts = [f'SUBSYSTEM=="{subsystem}"', match]
        if permissions:
            parts += [_PERMISSIONS, f'SYMLINK+="{folder}/{name}"']
        if command:
            parts.append(f'RUN+="{command}"')
        lines.append(",".join(parts))
    return lines


def delete_expression(vid, pid, serial):
    """A sed command deleting every line of the device, whatever else the lines carry.

    In a basic regular expression "{", "}", "|", "+" and '"' stand for
    themselves; the identity holds only letters, digits and "&".
    """
    _device_match(vid, pid, serial)
    return (
        f'/SUBSYSTEM==.*ATTRS{{idVendor}}=="{vid}".*ATTRS{{idProduct}}=="{pid}"'
        f'.*ENV{{ID_SERIAL_SHORT}}=="{serial}"/d'
    )


def existing_settings(text, vid, pid, serial):
    """(permissions enabled, run command) of the device's lines in a rules file's text."""
    line_of_device = re.compile(
        re.escape(f'ATTRS{{idVendor}}=="{vid}"')
        + ".*"
        + re.escape(f'ATTRS{{idProduct}}=="{pid}"')
        + ".*"
        + re.escape(f'ENV{{ID_SERIAL_SHORT}}=="{serial}"')
    )
    permissions, command = False, None
    for line in text.split("\n"):
        if not line_of_device.search(line):
            continue
        if _PERMISSIONS in line:
            permissions = True
        run = _RUN_VALUE.search(line)
        if run:
            command = run.group(1)
    return permissions, command


def wsl_text(raw):
    """Text from wsl's output: its own messages come as UTF-16LE, the distribution's as UTF-8."""
    if b"\0" in raw:
        text = raw.decode("utf-16-le")
        return text[1:] if text.startswith("\ufeff") else text
    return raw.decode("utf-8")
