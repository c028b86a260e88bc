"""The main window's own controls: the device and profile list, and a splitter that keeps its proportion."""

import contextlib

import wx
import wx.lib.agw.ultimatelistctrl as ULC

from .device_manager import RowList
from .logger import escape_controls

HIGHLIGHT_COLOUR = wx.Colour(255, 255, 0)
SHADE_COLOUR = wx.Colour(220, 220, 220)
HIGHLIGHT_MS = 2000  # a highlight stays this long once the list can be seen
VISIBLE_CHECK_MS = 1000  # how often a hidden list is checked for being seen again
VISIBLE_INSET = 16  # pixels from the client area's edges to the points tested for visibility
NARROW_COLUMN = 50  # device-independent pixels of every column but the description
# Characters of a text that a cell shows: more than the widest column holds.
# The list measures what it draws character by character to fit it, so the
# whole of a text that usbipd made megabytes long would stall the window.
CELL_CHARS = 400
CHECKBOX = 1  # the list's item kind of a check-box cell
HEADING_MARGIN = 4  # device-independent pixels beside a column's heading, past the list's own inset

# Virtual: the list keeps no item of its own and asks for the cells of the rows it draws.
LIST_STYLE = ULC.ULC_REPORT | ULC.ULC_NO_SORT_HEADER | ULC.ULC_SINGLE_SEL | ULC.ULC_NO_ITEM_DRAG | ULC.ULC_VIRTUAL
SELECTED_AND_FOCUSED = ULC.ULC_STATE_SELECTED | ULC.ULC_STATE_FOCUSED


class _Entry:
    """One row: its object, the states of its check boxes (columns 2 on) and its background colour or None."""

    __slots__ = ("row", "checks", "background")

    def __init__(self, row, checks, background):
        self.row = row
        self.checks = checks
        self.background = background


class ListCtrl(ULC.UltimateListCtrl):
    """A report list of row objects, one row each, with a check-box cell per flag column.

    `devices` are the row objects in row order and `columns` the column ids:
    column 0 shows the object's bus id, column 1 its description, and each
    further column a check box set from the object's attribute of that id.
    Every text shows on one line, its control characters escaped.

    The list is virtual, so that thousands of rows cost no more than the few
    in view. Changes to the rows are shown together once the current turn of
    the event loop is over (`_show`): only rows in view whose cells changed
    are drawn again, and the selection stays with its row object while that
    is listed. Until then the list draws the rows as last shown, and the
    indices that it gives (events, the selection, hit tests) refer to those:
    read them through `shown`, never through `devices`.
    """

    def __init__(self, parent, columns):
        super().__init__(parent, agwStyle=LIST_STYLE)
        self.columns = list(columns)
        self._rows = RowList()
        self._entries = []  # one per row of `devices`
        self._shown = []  # the entries as last shown: what the list draws
        self._drawn = {}  # row index -> its cells, of the rows in view at the last show
        self._show_pending = False
        self._batches = 0  # batches open: nothing is shown until the last one ends
        self._scroll_to = None  # the entry to bring into view at the next show
        self._attributes = {}  # background colour -> the list's item attribute for it
        self._unseen = []  # (row object, its colour before the highlight), until the list is seen
        self._seen_check_pending = False
        for position, column in enumerate(self.columns):
            self.InsertColumn(position, column)
        self.Bind(wx.EVT_SIZE, self._on_size)
        self.rows_window.Bind(wx.EVT_KEY_DOWN, self._on_key_down)
        self.rows_window.Bind(wx.EVT_CHAR, self._on_char)  # runs before the list's own
        self.Bind(ULC.EVT_LIST_ITEM_CHECKING, self._on_checking)
        self.rows_window.Unbind(wx.EVT_PAINT, handler=self.rows_window.OnPaint)
        self.rows_window.Bind(wx.EVT_PAINT, self._paint_rows)
        # The rows window's own way of bringing a row into view (the arrow
        # keys use it) hands a float to Scroll, which wxPython 4.2 refuses.
        self.rows_window.MoveToItem = self._move_to_row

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

    def _on_char(self, event):
        """Space toggles the selected row's first check box; the navigation keys select a row when no row
        has the keyboard's cursor yet, as in a GTK list.

        The list itself moves only a cursor it has: with none (nothing
        clicked yet, or every row gone since), it would ignore them.
        """
        window = self.rows_window
        count = self.GetItemCount()
        key = event.GetKeyCode()
        if key == wx.WXK_SPACE and event.GetModifiers() == wx.MOD_NONE and self._toggle_first_box():
            return
        if window.HasCurrent() or not count or key not in _CURSOR_KEYS or event.AltDown():
            event.Skip()
            return
        if key in _LAST_ROW_KEYS:
            target = count - 1
        elif key in _FIRST_ROW_KEYS:
            target = 0
        else:
            first, _last = window.GetVisibleLinesRange()
            target = min(max(first, 0), count - 1)  # the first row in view: where the user looks
        window.OnArrowChar(target, event)

    def _toggle_first_box(self):
        """Toggle the selected row's first check box as a click on it does; False without such a row or box."""
        row = self.GetFirstSelected() if self.GetSelectedItemCount() else -1
        if len(self.columns) <= 2 or not 0 <= row < len(self._shown):
            return False
        window = self.rows_window
        box = window.GetItem(ULC.CreateListItem(row, 2), 2)
        window.CheckItem(box, not window.IsItemChecked(box))
        return True

    def _fit_columns(self):
        """Every column but the description as wide as its heading needs, at least the narrow width; the description takes the rest."""
        if not self:
            return
        narrow = self.FromDIP(NARROW_COLUMN)
        others = 0
        for position, column in enumerate(self.columns):
            if position != 1:
                width = max(narrow, self._heading_width(column))
                self.SetColumnWidth(position, width)
                others += width
        rest = self.GetClientSize().width - others
        self.SetColumnWidth(1, max(narrow, rest - wx.SystemSettings.GetMetric(wx.SYS_VSCROLL_X)))

    def _heading_width(self, text):
        """The width of a column whose heading shows `text` whole: the heading is drawn inset on both sides."""
        header = self._headerWin or self  # the window that draws the headings, in its own font
        return header.GetTextExtent(text).width + 2 * ULC.EXTRA_WIDTH + self.FromDIP(HEADING_MARGIN)

    # --- rows ---

    def append(self, row, highlight=False, shade=False):
        """Add `row` at the end and return its index; an equal row already listed is left as it is."""
        listed = len(self._rows.devices)
        position = self._rows.append(row)
        if position < listed:
            return position
        checks = [bool(getattr(row, column)) for column in self.columns[2:]]
        self._entries.append(_Entry(row, checks, SHADE_COLOUR if shade and not highlight else None))
        self._show_soon()
        if highlight:
            self.highlight(position)
        return position

    def clear(self):
        self._rows.clear()
        self._entries = []
        self._show_soon()

    def shown(self, position):
        """The row object that the list shows at `position`, or None."""
        return self._shown[position].row if 0 <= position < len(self._shown) else None

    def listed_position(self, position):
        """The index in `devices` of the row object shown at `position`; -1 when it is no longer listed."""
        shown = self.shown(position)
        index = self._rows.position(shown) if shown is not None else None
        return index if index is not None and self.devices[index] is shown else -1

    def set_checked(self, position, column, checked):
        self._entries[position].checks[column - 2] = checked
        self._show_soon()

    def is_checked(self, position, column_id):
        """Whether the box of `column_id` is ticked in the row shown at `position`."""
        return self._shown[position].checks[self.columns.index(column_id) - 2]

    def GetItemBackgroundColour(self, position):
        colour = self._entries[position].background
        return wx.Colour(colour) if colour is not None else wx.NullColour

    def SetItemBackgroundColour(self, position, colour):
        self._entries[position].background = wx.Colour(colour) if colour.IsOk() else None
        self._show_soon()

    def selected_rows(self):
        """The selected row objects, in row order."""
        selected = []
        if not self.GetSelectedItemCount():  # known at once, where a search reads every row
            return selected
        position = self.GetFirstSelected()
        while position != -1:
            if position < len(self._shown):
                selected.append(self._shown[position].row)
            position = self.GetNextSelected(position)
        return selected

    def deselect_all(self):
        if not self.GetSelectedItemCount():
            return
        position = self.GetFirstSelected()
        while position != -1:
            self.Select(position, False)
            position = self.GetNextSelected(position)

    def row_at(self, point):
        """The row index under `point` (in the list's main window, as mouse events give it), or -1."""
        position, _flags = self.HitTest(point)
        return position if 0 <= position < len(self._shown) else -1

    def _on_checking(self, event):
        # A click toggles a box: the list asks first, the box still in its
        # old state, then redraws the row from `_shown` and reports the change.
        event.Skip()
        position, column = event.GetIndex(), event.m_item.GetColumn()
        if 0 <= position < len(self._shown) and column >= 2:
            checks = self._shown[position].checks
            checks[column - 2] = not checks[column - 2]

    # --- what the list draws ---

    @staticmethod
    def _texts(row):
        bus_id = row.BusId if row.BusId else "---"
        return _cell_text(bus_id), _cell_text(row.Description)

    def OnGetItemText(self, item, col):
        if item >= len(self._shown) or col >= 2:
            return ""
        return self._texts(self._shown[item].row)[col]

    def OnGetItemColumnKind(self, item, column=0):
        return CHECKBOX if column >= 2 else 0

    def OnGetItemColumnCheck(self, item, column=0):
        if item >= len(self._shown) or column < 2:
            return False
        return self._shown[item].checks[column - 2]

    def OnGetItemAttr(self, item):
        colour = self._shown[item].background if item < len(self._shown) else None
        if colour is None:
            return None
        key = tuple(colour)
        attribute = self._attributes.get(key)
        if attribute is None:
            attribute = self._attributes[key] = ULC.UltimateListItemAttr(colBack=colour)
        return attribute

    def OnGetItemColumnImage(self, item, column=0):
        return []

    def OnGetItemToolTip(self, item, col):
        return None

    def OnGetItemTextColour(self, item, col):
        return None

    @contextlib.contextmanager
    def batch(self):
        """A context whose changes are shown together, after it ends."""
        self._batches += 1
        try:
            yield
        finally:
            self._batches -= 1
            self._show_soon()
            self._check_seen_soon()

    def _show_soon(self):
        if not self._show_pending:
            self._show_pending = True
            wx.CallAfter(self._show)

    def _show(self):
        """Show the rows as they are now: their count, the changed rows in view, the selection."""
        self._show_pending = False
        if not self or self._batches:
            return  # the batch shows its changes when it ends
        before, after = self._shown, list(self._entries)
        selected = self.GetFirstSelected() if self.GetSelectedItemCount() else -1
        followed = before[selected].row if 0 <= selected < len(before) else None
        moved_to = self._rows.position(followed) if followed is not None else None
        if selected != -1 and moved_to != selected:
            self.SetItemState(selected, 0, SELECTED_AND_FOCUSED)
        self._shown = after
        if len(after) != self.GetItemCount():
            focused = self.GetFocusedItem() if len(after) < self.GetItemCount() else -1
            if focused >= len(after):
                self.SetItemState(focused, 0, ULC.ULC_STATE_FOCUSED)  # no focus on a row that goes
            self.SetItemCount(len(after))  # the list then draws every row in view again
            self._keep_view_within_rows()
            self._drawn = {}
        if moved_to is not None and moved_to != selected:
            self.SetItemState(moved_to, SELECTED_AND_FOCUSED, SELECTED_AND_FOCUSED)
        if self._scroll_to is not None:
            target, self._scroll_to = self._scroll_to, None
            position = next((index for index, entry in enumerate(after) if entry is target), None)
            if position is not None:
                self.scroll_into_view(position)
        self._draw_changed_rows()

    def _paint_rows(self, event):
        """Draw the rows in view on the rows window's own paint DC.

        The list's own paint handler draws into a bitmap of its own and copies
        it onto the window at the end. wxGTK never shows that copy on a window
        that has an X window of its own, and the XIM input method (GTK's
        default in Japanese and Chinese locales) gives one to the window with
        the keyboard focus, whose input context needs it: the rows stayed
        black. GTK buffers every paint itself; `AutoBufferedPaintDC` adds a
        buffer only on toolkits that do not.
        """
        window = self.rows_window
        dc = wx.AutoBufferedPaintDC(window)
        window.PrepareDC(dc)
        dc.SetBackgroundMode(wx.TRANSPARENT)
        dc.SetBackground(wx.Brush(window.GetBackgroundColour()))
        dc.SetPen(wx.TRANSPARENT_PEN)
        dc.Clear()
        if window.IsEmpty():
            return
        if window._dirty:
            window.RecalculatePositions(False)  # the rows' positions, before they are drawn
        dc.SetFont(window.GetFont())
        first, last = window.GetVisibleLinesRange()
        origin = wx.Point(dc.LogicalToDeviceX(0), dc.LogicalToDeviceY(0))
        # One row more at either end: the rows partly in view.
        for row in range(max(first - 1, 0), min(last + 1, window.GetItemCount() - 1) + 1):
            rect = window.GetLineRect(row)
            if not window.IsExposed(rect.x + origin.x, rect.y + origin.y, rect.width, rect.height):
                continue
            line = window.GetLine(row)
            enabled = line.GetItem(0, ULC.CreateListItem(row, 0)).IsEnabled()
            highlighted, current = window.IsHighlighted(row), row == window._current
            line.DrawInReportMode(
                dc, row, rect, window.GetLineHighlightRect(row), highlighted, current, enabled, dc.GetPen(), dc.GetBrush()
            )

    def _keep_view_within_rows(self):
        """After the rows shrank, scroll back so that the view ends at the last row, not past it.

        The list keeps its scroll position when told it has fewer rows: a
        view that began below the new end would show nothing, and a click
        there would be taken for a row that is not in view.
        """
        window = self.rows_window
        row_height = window.GetLineHeight()
        if row_height <= 0:
            return
        unit = window.GetScrollPixelsPerUnit()[1] or 1
        view_x, view_y = window.GetViewStart()
        rows_in_view = max(window.GetClientSize().height // row_height, 1)
        first_row = max(0, self.GetItemCount() - rows_in_view)
        if view_y * unit > first_row * row_height:
            window.Scroll(view_x, first_row * row_height // unit)
        window.RecalculatePositions(True)  # the scroll bar's range now, not when idle
        window.ResetVisibleLinesRange()
        window.Refresh()

    def _draw_changed_rows(self):
        """Draw again the rows in view whose cells differ from those they had at the last show."""
        first, last = self.rows_window.GetVisibleLinesRange()
        drawn = {}
        for position in range(max(first, 0), min(last, len(self._shown) - 1) + 1):
            entry = self._shown[position]
            background = tuple(entry.background) if entry.background is not None else None
            cells = (*self._texts(entry.row), tuple(entry.checks), background)
            if self._drawn.get(position) != cells:
                self.RefreshItem(position)
            drawn[position] = cells
        self._drawn = drawn

    # --- highlight ---

    def highlight(self, position):
        """Paint the row yellow, in view, until 2 s after the list can be seen."""
        entry = self._entries[position]
        self._unseen.append((entry.row, self.GetItemBackgroundColour(position)))
        self._scroll_to = entry
        self.SetItemBackgroundColour(position, HIGHLIGHT_COLOUR)
        self._check_seen_soon()

    def _check_seen_soon(self):
        # Once for all the rows highlighted in this turn, or in this batch, whose
        # rows may come in over many turns: a refresh may highlight thousands.
        if self._unseen and not self._batches and not self._seen_check_pending:
            self._seen_check_pending = True
            wx.CallAfter(self._restore_when_seen)

    def _restore_when_seen(self):
        if not self:
            return
        if not self.is_visible():
            wx.CallLater(VISIBLE_CHECK_MS, self._restore_when_seen)
            return
        self._seen_check_pending = False
        seen, self._unseen = self._unseen, []
        wx.CallLater(HIGHLIGHT_MS, self._restore, seen)

    def _restore(self, colours):
        """Give each row object still listed its colour from before its highlight."""
        if not self:
            return
        for row, colour in colours:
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

    def _move_to_row(self, position):
        if position >= 0:
            self.scroll_into_view(position)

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
        window.ResetVisibleLinesRange()  # which rows it draws: a scroll from code sends no scroll event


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


_FIRST_ROW_KEYS = {wx.WXK_HOME, wx.WXK_NUMPAD_HOME}
_LAST_ROW_KEYS = {wx.WXK_END, wx.WXK_NUMPAD_END}
_CURSOR_KEYS = {
    *_FIRST_ROW_KEYS,
    *_LAST_ROW_KEYS,
    wx.WXK_UP,
    wx.WXK_DOWN,
    wx.WXK_PAGEUP,
    wx.WXK_PAGEDOWN,
    wx.WXK_NUMPAD_UP,
    wx.WXK_NUMPAD_DOWN,
    wx.WXK_NUMPAD_PAGEUP,
    wx.WXK_NUMPAD_PAGEDOWN,
    wx.WXK_SPACE,
}


def _cell_text(value):
    """What a cell shows of `value`: a prefix of its text, on one line."""
    text = str(value)
    if len(text) > CELL_CHARS:
        text = text[:CELL_CHARS]
    return escape_controls(text)[:CELL_CHARS]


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
