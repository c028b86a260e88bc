"""The process switched to another locale, for tests of the text the C library
writes in the locale's encoding (its messages: strerror's, dlerror's).

The locales whose encodings are not UTF-8 are built by the tests' fixture
(tests/support/make_locales.sh) into the folder VIVIREVE_TEST_LOCPATH names.
"""
import contextlib
import locale
import os
import unittest

NOT_UTF_8 = ["tr_TR.ISO-8859-9", "ru_RU.KOI8-R", "ja_JP.EUC-JP", "zh_CN.GB18030"]


@contextlib.contextmanager
def switched(name):
    """Every category of the process in locale `name` for the block; the test
    (or subtest) is skipped when the locale cannot be set."""
    folder = os.environ.get("VIVIREVE_TEST_LOCPATH")
    if folder:
        os.environ["LOCPATH"] = folder
    previous = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, name)
    except locale.Error:
        raise unittest.SkipTest(f"locale {name} cannot be set")
    try:
        yield
    finally:
        locale.setlocale(locale.LC_ALL, previous)
