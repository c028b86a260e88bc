"""The main window's own controls: the device and profile list, and a splitter that keeps its proportion."""

import wx
import wx.lib.agw.ultimatelistctrl as ULC

from .device_manager import RowList

HIGHLIGHT_COLOUR = wx.Colour(255, 255, 0)
SHADE_COLOUR = wx.Colour(220, 220, 220)
HIGHLIGHT_MS = 2000  # a highlight stays this long once the list can be seen
VISIBLE_CHECK_MS = 1000  # how often a hidden list is checked for being seen again
VISIBLE_INSET = 16  # pixels from the client area's edges to the points tested for visibility
NARROW_COLUMN = 50  # device-independent pixels of every column but the description
CHECKBOX = 1  # the list's item kind of a check-box cell

LIST_STYLE = ULC.ULC_REPORT | ULC.ULC_NO_SORT_HEADER | ULC.ULC_SINGLE_SEL | ULC.ULC_NO_ITEM_DRAG


class ListCtrl(ULC.UltimateListCtrl):
    """A report list of row objects, one row each, with a check-box cell per flag column.

    `devices` are the row objects in row order and `columns` the column ids:
    column 0 shows the object's bus id, column 1 its description, and each
    further column a check box set from the object's attribute of that id.
    """

    def __init__(self, parent, columns):
        super().__init__(parent, agwStyle=LIST_STYLE)
        self.columns = list(columns)
        self._rows = RowList()
        for position, column in enumerate(self.columns):
            self.InsertColumn(position, column)
        self.Bind(wx.EVT_SIZE, self._on_size)
        self.rows_window.Bind(wx.EVT_KEY_DOWN, self._on_key_down)

    @property
    def devices(self):
        return self._rows.devices

    @property
    def rows_window(self):
        """The child window that draws the rows and gets their mouse events."""
        return self._mainWin

    def _on_size(self, event):
        event.Skip()
        wx.CallAfter(self._fit_columns)

    def _on_key_down(self, event):
        """Tab and Shift+Tab move on to the next or previous control, as in any other control.

        The rows window takes every key for itself, Tab included, and the
        list would keep the keyboard for good; wxGTK's tab order is GTK's
        own, which a list's parent does not handle for it.
        """
        if event.GetKeyCode() != wx.WXK_TAB or event.ControlDown() or event.AltDown():
            event.Skip()
            return
        order = _keyboard_order(wx.GetTopLevelParent(self))
        if self in order and len(order) > 1:
            step = -1 if event.ShiftDown() else 1
            order[(order.index(self) + step) % len(order)].SetFocus()

    def _fit_columns(self):
        if not self:
            return
        narrow = self.FromDIP(NARROW_COLUMN)
        for position in range(len(self.columns)):
            if position != 1:
                self.SetColumnWidth(position, narrow)
        rest = self.GetClientSize().width - narrow * (len(self.columns) - 1)
        self.SetColumnWidth(1, max(narrow, rest - wx.SystemSettings.GetMetric(wx.SYS_VSCROLL_X)))

    # --- rows ---

    def append(self, row, highlight=False, shade=False):
        """Add `row` at the end and return its index; an equal row already listed is left as it is."""
        listed = len(self._rows.devices)
        position = self._rows.append(row)
        if position < listed:
            return position
        bus_id = row.BusId if row.BusId else "---"
        self.InsertStringItem(position, str(bus_id))
        self.SetStringItem(position, 1, str(row.Description))
        for column in range(2, len(self.columns)):
            self.SetStringItem(position, column, "", it_kind=CHECKBOX)
            self.set_checked(position, column, bool(getattr(row, self.columns[column])))
        if highlight:
            self.highlight(position)
        elif shade:
            self.SetItemBackgroundColour(position, SHADE_COLOUR)
        return position

    def clear(self):
        self.DeleteAllItems()
        self._rows.clear()

    def set_checked(self, position, column, checked):
        item = self.GetItem(position, column)
        item.Check(checked)
        self.SetItem(item)

    def is_checked(self, position, column_id):
        return self.IsItemChecked(position, self.columns.index(column_id))

    def selected_rows(self):
        """The selected row objects, in row order."""
        selected, position = [], self.GetFirstSelected()
        while position != -1:
            if position < len(self.devices):
                selected.append(self.devices[position])
            position = self.GetNextSelected(position)
        return selected

    def deselect_all(self):
        for position in range(self.GetItemCount()):
            if self.IsSelected(position):
                self.Select(position, False)

    def row_at(self, point):
        """The row index under `point` (in the list's main window, as mouse events give it), or -1."""
        position, _flags = self.HitTest(point)
        return position if 0 <= position < len(self.devices) else -1

    # --- highlight ---

    def highlight(self, position):
        """Paint the row yellow, in view, until 2 s after the list can be seen."""
        row = self.devices[position]
        colour = self.GetItemBackgroundColour(position)
        self.scroll_into_view(position)
        self.SetItemBackgroundColour(position, HIGHLIGHT_COLOUR)
        self._restore_when_seen(row, colour)

    def _restore_when_seen(self, row, colour):
        if not self:
            return
        if self.is_visible():
            wx.CallLater(HIGHLIGHT_MS, self._restore, row, colour)
        else:
            wx.CallLater(VISIBLE_CHECK_MS, self._restore_when_seen, row, colour)

    def _restore(self, row, colour):
        if not self:
            return
        position = self._rows.position(row)
        if position is not None:
            self.SetItemBackgroundColour(position, colour)

    def is_visible(self):
        """Whether the list lies under the pointer's reach: its top-left and one bottom corner are over our windows."""
        if not self.IsShownOnScreen():
            return False
        width, height = self.GetClientSize()
        inset = VISIBLE_INSET
        corners = [(inset, inset), (inset, height - inset), (width - inset, height - inset)]
        covered = [wx.FindWindowAtPoint(self.ClientToScreen(wx.Point(x, y))) is not None for x, y in corners]
        return covered[0] and (covered[1] or covered[2])

    def scroll_into_view(self, position):
        """Scroll so that the row is seen: first visible when above the view, last when below it."""
        try:
            self._scroll_into_view(position)
        except (RuntimeError, ZeroDivisionError, wx.wxAssertionError):
            pass  # a list being torn down or not laid out yet: the row just stays where it is

    def _scroll_into_view(self, position):
        count = self.GetItemCount()
        if count == 0:
            return
        position = min(position, count - 1)
        window = self.rows_window
        row_height = window.GetLineHeight()
        unit = window.GetScrollPixelsPerUnit()[1] or 1
        view_x, view_y = window.GetViewStart()
        top = view_y * unit
        visible = window.GetClientSize().height
        row_top = position * row_height
        if row_top < top:
            window.Scroll(view_x, row_top // unit)
        elif row_top + row_height + 5 > top + visible:
            first = (row_top + row_height - visible + row_height - 1) // row_height
            window.Scroll(view_x, first * row_height // unit)


class ProportionalSplitter(wx.SplitterWindow):
    """A splitter whose sash stays at a proportion of its parent's size."""

    MINIMUM_PANE = 50

    def __init__(self, parent, proportion=0.66, style=wx.SP_LIVE_UPDATE):
        super().__init__(parent, style=style)
        self.SetMinimumPaneSize(self.MINIMUM_PANE)
        if not 0 < proportion < 1:
            raise ValueError("proportion value for ProportionalSplitter must be between 0 and 1.")
        self.proportion = proportion
        self._painted = False
        self.Bind(wx.EVT_SIZE, self._on_size)
        self.Bind(wx.EVT_SPLITTER_SASH_POS_CHANGED, self._on_sash_moved)
        self.Bind(wx.EVT_PAINT, self._on_paint)

    def SplitHorizontally(self, first, second):
        parent = self.GetParent()
        if parent is None:
            return False
        return super().SplitHorizontally(first, second, round(parent.GetSize().height * self.proportion))

    def _parent_extent(self):
        size = self.GetParent().GetClientSize()
        extent = size.height if self.GetSplitMode() == wx.SPLIT_HORIZONTAL else size.width
        return max(self.GetMinimumPaneSize(), extent)

    def expected_position(self):
        return round(self._parent_extent() * self.proportion)

    def _on_size(self, event):
        event.Skip()
        self.SetSashPosition(self.expected_position(), False)

    def _on_sash_moved(self, event):
        event.Skip()
        self.proportion = event.GetSashPosition() / self._parent_extent()

    def _on_paint(self, event):
        event.Skip()
        if not self._painted:
            self._painted = True
            if self.GetSashPosition() != self.expected_position():
                self.SetSashPosition(self.expected_position(), False)


def _keyboard_order(window):
    """The controls under `window` that Tab reaches, in tab order; a list counts as one control."""
    order = []
    for child in window.GetChildren():
        if not child.IsShown() or not child.IsEnabled() or isinstance(child, wx.TopLevelWindow):
            continue
        if isinstance(child, ListCtrl) or (isinstance(child, wx.Control) and child.AcceptsFocusFromKeyboard()):
            order.append(child)
        else:
            order += _keyboard_order(child)
    return order
