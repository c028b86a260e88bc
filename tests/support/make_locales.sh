#!/usr/bin/env bash
# Builds the locales whose encodings are not UTF-8 that the tests switch to,
# into the folder given (a LOCPATH), each only when it is not there yet: the
# machine need not have them installed. Without localedef nothing is built,
# and the tests skip the locales they cannot set.
#   make_locales.sh FOLDER
set -u
folder="$1"
mkdir -p "$folder"
command -v localedef >/dev/null || exit 0
for locale in tr_TR.ISO-8859-9 ru_RU.KOI8-R ja_JP.EUC-JP zh_CN.GB18030; do
  [[ -d "$folder/$locale" ]] && continue
  # Built beside, then renamed: a run that stops half-way leaves no locale
  # that a later run would take for whole. localedef's status is 1 for mere
  # warnings; the files it wrote tell.
  partial="$folder/$locale.partial"
  rm -rf "$partial"
  localedef -i "${locale%%.*}" -f "${locale#*.}" "$partial" >/dev/null 2>&1
  if [[ -f "$partial/LC_CTYPE" ]]; then
    mv "$partial" "$folder/$locale"
  else
    echo "could not build $locale" >&2
    rm -rf "$partial"
  fi
done
exit 0
