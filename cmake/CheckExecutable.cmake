# Checks the shipped executable: GUI subsystem; its resources its manifest (asInvoker, the
# versions from Vista to 10, UTF-8 as its code page) and its version record (of VERSION); only
# KERNEL32, USER32, msvcrt, WINTRUST, CRYPT32 and ntdll imported; no time stamp (a build's bytes
# depend on nothing but its sources); and no larger than MAX_BYTES.
foreach(required EXECUTABLE OBJDUMP MAX_BYTES VERSION)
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
# The manifest is stored as the text it is; the version record's strings in UTF-16.
file(STRINGS "${EXECUTABLE}" manifest REGEX "asInvoker|supportedOS|activeCodePage")
string(JOIN "\n" manifest ${manifest})
foreach(expected
    "requestedExecutionLevel level=\"asInvoker\""
    "supportedOS Id=\"{e2011457-1546-43c5-a5fe-008deee3d3f0}\""
    "supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\""
    ">UTF-8</activeCodePage>")
  string(FIND "${manifest}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the manifest lacks ${expected}")
  endif()
endforeach()
file(READ "${EXECUTABLE}" bytes HEX)
foreach(expected "ProductVersion" "${VERSION}" "update-finisher" "MIT License")
  string(HEX "${expected}" ascii)
  string(REGEX REPLACE "(..)" "\\100" utf16 "${ascii}")
  string(FIND "${bytes}" "${utf16}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the version record lacks ${expected}")
  endif()
endforeach()
message(STATUS "a manifest (asInvoker, Vista to 10, UTF-8) and the version record of ${VERSION}")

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
