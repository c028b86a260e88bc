"""The shared wx/asyncio loop: main loop, coroutine handlers, awaitable modal dialogs."""

import asyncio
import threading

import pytest
import wx

from portwick import aio


def run_with_main_window(app, scenario):
    """Run `scenario(frame)` while the app's main loop pumps wx; the loop must end with the frame."""

    async def main():
        frame = wx.Frame(None, title="main")
        frame.Show()
        app.SetTopWindow(frame)
        main_loop = asyncio.ensure_future(app.MainLoop())
        try:
            result = await scenario(frame)
        finally:
            frame.Destroy()
        await asyncio.wait_for(main_loop, 5)
        return result

    return aio.run(main())


def click(window, ident):
    event = wx.CommandEvent(wx.wxEVT_BUTTON, ident)
    event.SetEventObject(window)
    wx.PostEvent(window, event)


def test_coroutine_handlers_get_a_copy_and_die_with_their_window(wx_app):
    seen, cancelled = [], []

    async def handler(event):
        await asyncio.sleep(0)  # the original event is long gone by now
        seen.append((type(event), event.GetId()))
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            cancelled.append(event.GetId())
            raise

    async def scenario(frame):
        panel = wx.Panel(frame)
        aio.bind(wx.EVT_BUTTON, handler, panel)
        click(panel, 7)
        while not seen:
            await asyncio.sleep(0.01)
        assert threading.active_count() == 1
        panel.Destroy()
        await asyncio.sleep(0.05)
        assert cancelled == [7]  # by the window's end, not by the loop's

    run_with_main_window(wx_app, scenario)
    assert seen == [(wx.CommandEvent, 7)]


@pytest.mark.parametrize(
    "how, expected",
    [
        ("ok", wx.ID_OK),
        ("cancel", wx.ID_CANCEL),
        ("close box", wx.ID_CANCEL),
        ("end_modal", 42),
    ],
)
def test_modal_dialog_keeps_the_loop_running_and_returns_its_code(wx_app, how, expected):
    observed = {}

    async def scenario(frame):
        dialog = wx.Dialog(frame, title="question")
        dialog.SetSizer(dialog.CreateButtonSizer(wx.OK | wx.CANCEL))

        async def while_open():
            # Queued by the handler that opens the dialog, and run while it is open.
            await asyncio.sleep(0.05)
            observed["during"] = (frame.IsEnabled(), dialog.IsShown())
            if how == "ok":
                click(dialog.FindWindowById(wx.ID_OK), wx.ID_OK)
            elif how == "cancel":
                click(dialog.FindWindowById(wx.ID_CANCEL), wx.ID_CANCEL)
            elif how == "close box":
                dialog.Close()
            else:
                aio.end_modal(dialog, 42)

        aio.start_coroutine(while_open(), frame)
        observed["code"] = await aio.show_modal(dialog)
        observed["after"] = (frame.IsEnabled(), dialog.IsShown())
        dialog.Destroy()

    run_with_main_window(wx_app, scenario)
    assert observed == {"during": (False, True), "code": expected, "after": (True, False)}
