#!/bin/sh
# system_dlls_only.sh OBJDUMP PROGRAM.exe...: every DLL that each program
# imports is one that every Windows has (a program linked statically
# carries its runtime and its libraries: no libgcc_s, libwinpthread,
# libstdc++, zlib1, libpng16 or libjpeg DLL to ship beside it).
objdump=$1
shift
status=0
for program in "$@"; do
  dlls=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
  if [ -z "$dlls" ]; then
    echo "$program: no DLL imports found (not a Windows program?)"
    status=1
    continue
  fi
  for dll in $dlls; do
    case $(echo "$dll" | tr '[:upper:]' '[:lower:]') in
      kernel32.dll | ntdll.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | user32.dll | gdi32.dll | \
        advapi32.dll | shell32.dll | ole32.dll | oleaut32.dll | shlwapi.dll | ws2_32.dll | bcrypt.dll | crypt32.dll) ;;
      *)
        echo "$program imports $dll, which Windows does not have"
        status=1
        ;;
    esac
  done
  echo "$program:" $dlls
done
exit $status
