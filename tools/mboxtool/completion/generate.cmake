# SPDX-FileCopyrightText: The Morvane mbox authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Writes the bash completion: the script with the option table that the
# built tool prints in place of its @MBOXTOOL_OPTION_TABLE@ line.
# cmake -DTOOL=mboxtool -DTEMPLATE=mboxtool.bash -DOUTPUT=file -P generate.cmake
execute_process(COMMAND "${TOOL}" --completion-table
    OUTPUT_VARIABLE table RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR table STREQUAL "")
    message(FATAL_ERROR "${TOOL} --completion-table failed: ${result}")
endif()
file(READ "${TEMPLATE}" script)
string(REPLACE "@MBOXTOOL_OPTION_TABLE@\n" "${table}" script "${script}")
file(WRITE "${OUTPUT}.tmp" "${script}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
