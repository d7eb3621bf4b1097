@echo off
rem grey.bat: every map (.bmp, .png, .tif, .tiff) in maps and below into grey,
rem in folders of the same names, maps\s1\Fe.bmp into grey\s1\Fe-grey.bmp,
rem each into a grey map of its own format: Fe.png into Fe-grey.png, Fe.tif
rem and Fe.tiff into Fe-grey.tif. Put the folder maps beside this file and
rem monovert.exe, and run grey.bat in cmd.exe there.
rem Ends with 1 when any map failed, with 0 when all were converted.
rem
rem Every map is converted whatever happens to the others; each that fails is
rem named, and so is a folder cmd.exe cannot enter, a path of about 260
rem characters or more, or a folder whose name ends in a dot or a space
rem (which cmd.exe would take for the folder without it): it is not walked. Convert such maps with monovert.exe
rem given their full paths, or with grey.ps1. Each map gets a grey map of its
rem own: of maps whose grey maps would be one file with case ignored, found in
rem a folder set case-sensitive or on a share of a Linux folder (and Fe.tif
rem and Fe.tiff anywhere), the first found keeps NAME-grey.bmp (.png, .tif)
rem and the others get a number, "NAME-grey (2).bmp" up to 9; a map that
rem would need a number past 9 is named as failed. The
rem names given are kept as empty folders in one folder in TEMP, removed at
rem the end. Links to folders and junctions inside maps are not followed. Map
rem names may hold any character; folder names may hold any but the percent
rem sign, which cmd.exe takes for a variable of the loop: for such folders,
rem use grey.ps1. Hidden files and folders are left out. Without a folder
rem maps the recipe says so and ends with 1.
setlocal
set "top=%CD%"
set failed=0
set "rel="
set "parent="
if not exist "maps\" (
  echo No folder maps here.
  exit /b 1
)
rem The grey maps' names given so far, as folders, case ignored.
set "given=%TEMP%\grey-%RANDOM%-%RANDOM%"
(call )
mkdir "%given%"
if errorlevel 1 exit /b 1
mkdir grey 2>nul
pushd maps
call :walk
popd
rmdir /s /q "%given%"
exit /b %failed%

:walk
if "%CD%"=="%parent%" (
  echo failed: "%rel%"
  set failed=1
  exit /b
)
rem Each map's extension, as NAME.GREY: the map's, then its grey map's.
for %%f in (*) do for %%e in (bmp.bmp png.png tif.tif tiff.tif) do (
  if /i "%%~xf"==".%%~ne" (
    set grey=
    set ok=
    for %%k in ("-grey%%~xe" "-grey (2)%%~xe" "-grey (3)%%~xe" "-grey (4)%%~xe" "-grey (5)%%~xe" "-grey (6)%%~xe" "-grey (7)%%~xe" "-grey (8)%%~xe" "-grey (9)%%~xe") do (
      if not defined grey (
        (call )
        mkdir "%given%\%rel%%%~nf%%~k" 2>nul
        if not errorlevel 1 (
          set grey=1
          "%top%\monovert.exe" "%%f" "%top%\grey\%rel%%%~nf%%~k" >nul
          if not errorlevel 1 if errorlevel 0 set ok=1
        )
      )
    )
    if not defined ok (
      echo failed: "%rel%%%f"
      set failed=1
    )
  )
)
for /d %%d in (*) do (
  set "name=%%d"
  call :kind %%~ad
  if not defined link (
    if defined unread (
      echo failed: "%rel%%%d\"
      set failed=1
    ) else (
      set "rel=%rel%%%d\"
      set "parent=%CD%"
      mkdir "%top%\grey\%rel%%%d" 2>nul
      (call )
      pushd "%%d" 2>nul
      if errorlevel 1 (
        echo failed: "%rel%%%d\"
        set failed=1
      ) else (
        call :walk
        popd
      )
    )
  )
)
exit /b

:kind
set "link="
set "unread="
set "attributes=%~1"
rem A name ending in a dot or a space: cmd.exe would enter the folder without it.
if "%name:~-1%"=="." set "attributes="
if "%name:~-1%"==" " set "attributes="
if not defined attributes set unread=1
if defined attributes if not "%attributes:l=%"=="%attributes%" set link=1
exit /b
