"""udev rules inside the default WSL distribution: rule texts and the scripts that write them.

Every script runs as root through `wsl --user root --exec sh -c SCRIPT NAME ARGS...`.
With --exec, wsl starts sh with exactly these arguments; without it, wsl would
join them into one line for the distribution's default shell, which would parse
the script and its data a second time. Rule texts and the sed expression never
become part of the script text: they travel as positional parameters and are
written with `printf '%s\\n'`, so no quote, backslash or "$" in them is
interpreted by the shell (dash's echo would also rewrite "\\n" and "\\c"). Each
script's exit status is that of the file edit, so a failed write is reported
as a failure. Reloading udev afterwards is best effort: the rules are in place
either way and apply at the next start. Whatever umask root has there, the
rules file is left 0644 and a folder made for it 0755: rules run commands
as root, so nobody else may write them.

A label becomes part of a SYMLINK+= value and a command a RUN+= value, both
between double quotes in a file that udev reads as root: a label keeps its
letters and digits of any script and a few safe signs, everything else becomes
"_", and a command that could leave its quotes is refused.

What the scripts print is the distribution's output, UTF-8 text, and the rules
file is read as such; only wsl's own messages come as UTF-16LE. A byte that is
not UTF-8 is kept as it is (as Python keeps such bytes of file names), so a
rule read and written back arrives byte for byte; a window shows such a text
through `shown_text`.
"""

import re
import unicodedata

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
    'printf \'%s\\n\' "$@" >> "$f" && chmod 0644 "$f"'
)

# $@: the rule lines to append.
APPEND_SCRIPT = f"""umask 022
f={RULES_FILE}
{APPEND_LINES} || exit 1
udevadm control --reload-rules
udevadm trigger
exit 0
"""

# $1: a sed expression deleting a device's lines; $2...: the rule lines to append.
REPLACE_SCRIPT = f"""umask 022
f={RULES_FILE}
d=$1
shift
if [ -e "$f" ]; then sed -i -e "$d" "$f" && chmod 0644 "$f" || exit 1; fi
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
_LINK_SIGNS = frozenset("_.()+-")
# Letters, decimal digits and the combining marks that many scripts write letters with.
_LINK_CATEGORIES = frozenset(("Lu", "Ll", "Lt", "Lm", "Lo", "Nd", "Mn", "Mc"))
# The longest file name a Linux file system holds, in bytes.
_LINK_NAME_BYTES = 255
_RUN_VALUE = re.compile(r'RUN\+="([^"]+)"')
_PERMISSIONS = 'MODE="0666"'


class RuleRefused(ValueError):
    """A label or command that cannot go into a rule; the text says why, for the user."""


def link_name(description):
    """The symbolic link name for a device's label.

    Letters and digits of any script stay as they are (with their combining
    marks), as do "_", ".", "(", ")", "+" and "-"; every other character
    becomes "_": blanks, "/", quotes, control and format characters, and what
    is not valid Unicode at all. The name is cut to the 255 bytes of UTF-8 a
    file name may hold. A name that would be empty or begin with "." (a hidden
    file, or ".." leaving usb/ and tty/) is refused.
    """
    name = "".join(_link_character(c) for c in description or "")
    name = name.encode("utf-8")[:_LINK_NAME_BYTES].decode("utf-8", "ignore")
    if not name:
        raise RuleRefused("The device's label is empty, and its links in /dev are named after it. Rename the device first.")
    if name.startswith("."):
        raise RuleRefused(
            f'The device\'s label "{_shortened(description)}" begins with ".", which would hide its links in /dev. '
            "Rename the device first."
        )
    return name


def _shortened(text, limit=60):
    return text if len(text) <= limit else text[:limit] + "..."


def _link_character(character):
    if character in _LINK_SIGNS or unicodedata.category(character) in _LINK_CATEGORIES:
        return character
    return "_"


def check_command(command):
    """Refuse an on-connect command that could leave the quotes of its RUN+= value."""
    for character in command:
        if character in '"\\' or ord(character) < 0x20 or ord(character) == 0x7F:
            raise RuleRefused(f"The command may not hold {character!r}.")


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


def distribution_text(raw):
    """Text from a program inside the distribution: UTF-8, whatever bytes it holds.

    A byte that is not UTF-8 becomes a lone surrogate, which an argument
    vector encodes back to the same byte: nothing is lost on the way back.
    """
    return raw.decode("utf-8", "surrogateescape")


def shown_text(text):
    """`text` as a window can show it: each byte kept by `distribution_text` as U+FFFD."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def wsl_text(raw):
    """Text from wsl.exe itself, which writes UTF-16LE, or from a program it ran.

    Only output shaped like UTF-16LE (a byte order mark, or an even length
    with NULs in high bytes only) is decoded as such.
    """
    if _looks_like_utf16le(raw):
        text = raw.decode("utf-16-le", "replace")
        return text[1:] if text.startswith("\ufeff") else text
    return distribution_text(raw)


def _looks_like_utf16le(raw):
    if raw.startswith(b"\xff\xfe"):
        return True
    return len(raw) % 2 == 0 and b"\0" in raw[1::2] and b"\0" not in raw[0::2]
