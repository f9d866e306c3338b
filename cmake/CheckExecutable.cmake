# Checks the shipped executable: GUI subsystem, no resource section, only KERNEL32, USER32,
# msvcrt, WINTRUST, CRYPT32 and ntdll imported, no time stamp (a build's bytes depend on nothing but its sources), and no
# larger than MAX_BYTES.
foreach(required EXECUTABLE OBJDUMP MAX_BYTES)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "CheckExecutable: ${required} not given")
  endif()
endforeach()

file(SIZE "${EXECUTABLE}" size)
message(STATUS "${EXECUTABLE}: ${size} bytes (limit ${MAX_BYTES})")
if(size GREATER MAX_BYTES)
  message(FATAL_ERROR "the executable is ${size} bytes, over the limit of ${MAX_BYTES}")
endif()

# The PE header's offset stands at 0x3C; its time stamp 8 bytes into it, after "PE\0\0", the
# machine and the number of sections. Read as bytes: objdump shows it in local time.
file(READ "${EXECUTABLE}" offset_bytes OFFSET 60 LIMIT 4 HEX)
string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" offset_hex "${offset_bytes}")
math(EXPR stamp_offset "0x${offset_hex} + 8")
file(READ "${EXECUTABLE}" stamp OFFSET ${stamp_offset} LIMIT 4 HEX)
if(NOT stamp STREQUAL "00000000")
  message(FATAL_ERROR "the PE header carries a time stamp (${stamp}): builds would differ")
endif()

execute_process(COMMAND "${OBJDUMP}" -p "${EXECUTABLE}" OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
execute_process(COMMAND "${OBJDUMP}" -h "${EXECUTABLE}" OUTPUT_VARIABLE sections RESULT_VARIABLE failed_too)
if(failed OR failed_too)
  message(FATAL_ERROR "objdump could not read ${EXECUTABLE}")
endif()

if(NOT dump MATCHES "Subsystem[ \t]+00000002")
  message(FATAL_ERROR "not a GUI-subsystem program")
endif()
# Neither a resource section nor a resource directory entry pointing anywhere.
if(sections MATCHES "\\.rsrc" OR NOT dump MATCHES "Entry 2 0+ 0+ Resource Directory")
  message(FATAL_ERROR "the executable carries resources")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "no imports found: objdump output not understood")
endif()
foreach(import IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${import}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll MATCHES "^(kernel32|user32|msvcrt|wintrust|crypt32|ntdll)\\.dll$")
    message(FATAL_ERROR "imports ${dll}")
  endif()
  message(STATUS "imports ${dll}")
endforeach()
