# Writes skftool's bash completion (OUTPUT) from TEMPLATE and the command table that the built
# skftool (SKFTOOL) prints, so that the completion offers exactly the tool's commands and options.
execute_process(COMMAND ${SKFTOOL} --command-table
  OUTPUT_VARIABLE SKFTOOL_COMMAND_TABLE RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT SKFTOOL_COMMAND_TABLE MATCHES "^\\|")
  message(FATAL_ERROR "${SKFTOOL} --command-table failed (${rc}): ${SKFTOOL_COMMAND_TABLE}")
endif()
# The table goes between single quotes.
if(SKFTOOL_COMMAND_TABLE MATCHES "'")
  message(FATAL_ERROR "skftool's command table holds a quote")
endif()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
