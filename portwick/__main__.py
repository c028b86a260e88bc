"""Entry point: `python -m portwick [--minimised]`."""

from . import logger


def main():
    # Without a data folder and a log there is nothing sensible to do: let the
    # traceback end the process with an error status.
    logger.setup_logging()
    try:
        from . import gui

        gui.main()
    except BaseException:  # argument errors and exit requests included
        logger.log.exception("APPCRASH")


if __name__ == "__main__":
    main()
