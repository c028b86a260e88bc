"""Entry point: `python -m portwick [--minimised]`."""

from . import end_requests

if __name__ == "__main__":
    # First of all, before the log's imports: from here on a request to end
    # is noted, never raised as an exception into whatever is loading.
    end_requests.take_signals()

import sys  # noqa: E402

from . import logger  # noqa: E402


def main():
    # A data folder or log that cannot be used is told, not fatal (the
    # application runs on without them); anything else failing here is a
    # fault, whose traceback ends the process with an error status.
    logger.setup_logging()
    try:
        from . import gui

        # Loading the toolkit takes a while; a request to end that came
        # meanwhile ends the start-up here.
        if end_requests.end_signal() is None:
            gui.main()
    except BaseException as error:  # argument errors and exit requests included
        logger.log.exception("APPCRASH")
        if not _is_exit_request(error):
            # A crash is never reported as success: whoever started the
            # process (a launcher, a packager's check) can tell it failed.
            sys.exit(1)
    finally:
        end_requests.ignore_from_now_on()
        end_requests.end_signal()  # a request no step was left to take is still told


def _is_exit_request(error):
    """An exit asked for by a status number ("--help", a usage error), not a failure told in words
    (wx's "Unable to access the X Display" is a SystemExit with a text)."""
    return isinstance(error, SystemExit) and (error.code is None or isinstance(error.code, int))


if __name__ == "__main__":
    main()
