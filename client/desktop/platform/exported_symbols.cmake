# Fails when a program's dynamic symbol table defines a symbol of the program's own code. Run as
#   cmake -DPROGRAM=path -P this-file
# A sanitizer build's runtime exports its interface and the functions it intercepts (malloc,
# operator new and delete, ...) on purpose, so that the libraries the program loads use them:
# those are C functions and the allocation operators. Any other C++ symbol (mangled "_Z...")
# is code of the program's own, which a library could bind to instead of its own copy.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${PROGRAM}
                OUTPUT_VARIABLE table RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm -D ${PROGRAM} failed: ${error}")
endif()
# The C++ names at the start of each line, without the allocation operators: operator new and
# new[] (_Znw, _Zna), delete and delete[] (_Zdl, _Zda), which the runtime replaces.
string(REGEX MATCHALL "(^|\n)_Z[^ ]*" exported "${table}")
list(TRANSFORM exported STRIP)
list(FILTER exported EXCLUDE REGEX "^_Z(nw|na|dl|da)")
list(LENGTH exported count)
if(count GREATER 0)
  list(SUBLIST exported 0 10 first)
  list(JOIN first "\n  " shown)
  message(FATAL_ERROR "${PROGRAM} exports ${count} symbols of its own code, e.g.\n  ${shown}")
endif()
message(STATUS "${PROGRAM} exports no symbol of its own code")
