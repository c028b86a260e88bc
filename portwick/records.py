"""The records the application passes around: devices, profiles and process results."""

import dataclasses
from typing import NamedTuple, Optional, Union


@dataclasses.dataclass(eq=False)
class Device:
    """One USB device as usbipd reports it. Identity is (BusId, InstanceId)."""

    BusId: str
    Description: str
    bound: bool
    forced: bool
    InstanceId: str
    Attached: Optional[str]
    OrigDescription: str

    def _identity(self):
        return (self.BusId, self.InstanceId)

    def __eq__(self, other):
        if not isinstance(other, Device):
            return NotImplemented
        return self._identity() == other._identity()

    def __hash__(self):
        return hash(self._identity())


@dataclasses.dataclass
class Profile:
    """One auto-attach profile; a null field matches anything."""

    BusId: Optional[str] = None
    Description: Optional[str] = None
    InstanceId: Optional[str] = None
    enabled: bool = True

    def __post_init__(self):
        if self.enabled is None:
            self.enabled = True


def create_profile(busid, description, instanceid, enabled=None):
    """A `Profile` from stored values, where the text "None" stands for null."""
    values = [None if value == "None" else value for value in (busid, description, instanceid, enabled)]
    return Profile(*values)


class ProcResult(NamedTuple):
    stdout: Union[str, bytes]
    stderr: Union[str, bytes]
    returncode: int
