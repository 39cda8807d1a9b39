@echo off
rem convert-card.cmd CARD_FOLDER [PICTURES_FOLDER]
rem
rem Converts every .RAW file below CARD_FOLDER (a memory card, say E:\) into
rem a BMP below PICTURES_FOLDER, in the same folders as on the card, with
rem interpolated colours (-i).  PICTURES_FOLDER defaults to
rem %USERPROFILE%\Pictures\card.  Nothing is written onto the card.
rem
rem Each failure prints raw2bmp's message, which names its file; at the end
rem the script says how many files were converted and how many failed, and
rem exits with status 1 if any failed (0 when all were converted).  The BMPs
rem get today's date: cmd has no way to copy a file's date.
setlocal EnableExtensions DisableDelayedExpansion
if "%~1"=="" goto usage
set "card=%~f1"
if "%~2"=="" (set "pictures=%USERPROFILE%\Pictures\card") else set "pictures=%~f2"
if not exist "%card%\" (
  echo No folder %card%
  exit /b 2
)
set "converter=%~dp0raw2bmp.exe"
rem The path of a file below the card, after the card's own path and its
rem backslash (a drive's root, E:\, already ends with one).
set "prefix=%card%"
if not "%prefix:~-1%"=="\" set "prefix=%prefix%\"
call :length
set /a converted=0, failed=0
for /r "%card%" %%F in (*.raw) do call :convert "%%F"
echo %converted% converted, %failed% failed; the BMPs are in %pictures%
if %failed% gtr 0 exit /b 1
exit /b 0

:convert
set "raw=%~1"
call set "below=%%raw:~%length%%%"
for %%B in ("%pictures%\%below%") do (
  set "folder=%%~dpB"
  set "bmp=%%~dpnB.bmp"
)
if not exist "%folder%" mkdir "%folder%"
"%converter%" -i "%raw%" "%bmp%"
if errorlevel 1 (set /a failed+=1) else set /a converted+=1
exit /b

:length
set "rest=%prefix%"
set /a length=0
:length_next
if not defined rest exit /b
set "rest=%rest:~1%"
set /a length+=1
goto length_next

:usage
echo Usage: convert-card.cmd CARD_FOLDER [PICTURES_FOLDER]
exit /b 2
