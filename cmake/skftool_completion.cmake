# Writes skftool's bash completion (OUTPUT) from TEMPLATE and the command table that the built
# skftool (SKFTOOL) prints, so that the completion offers exactly the tool's commands and options.
execute_process(COMMAND ${SKFTOOL} --list-commands
  OUTPUT_VARIABLE SKFTOOL_COMMANDS RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT SKFTOOL_COMMANDS MATCHES "^skftool\t")
  message(FATAL_ERROR "${SKFTOOL} --list-commands failed (${rc}): ${SKFTOOL_COMMANDS}")
endif()
# The table goes into a here-document that this word ends.
if(SKFTOOL_COMMANDS MATCHES "(^|\n)SKFTOOL_COMMANDS(\n|$)")
  message(FATAL_ERROR "skftool's command table holds the here-document's end")
endif()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
