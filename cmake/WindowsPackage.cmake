# Makes the Windows installer and the portable zip from the built program
# (`make package-windows`, target package-windows of the Windows build):
#
#   <build>/qm5-demo-<version>-setup.exe    NSIS installer
#   <build>/qm5-demo-<version>-windows.zip  qm5-demo.exe, qm5ctl.exe and README.txt
#
# Run with cmake -P and -DPROGRAM= (qm5-demo.exe) -DCONSOLE= (qm5ctl.exe)
# -DSTRIP= -DMAKENSIS= -DSOURCE= -DBUILD= -DVERSION=.
foreach(var PROGRAM CONSOLE STRIP MAKENSIS SOURCE BUILD VERSION)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "WindowsPackage: ${var} is not set")
    endif()
endforeach()

set(name qm5-demo-${VERSION}-windows)
set(stage ${BUILD}/package)
set(setup ${BUILD}/qm5-demo-${VERSION}-setup.exe)
set(zip ${BUILD}/${name}.zip)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/${name})

# The programs without their symbols (the static runtime brings debug sections).
execute_process(COMMAND ${STRIP} -o ${stage}/${name}/qm5-demo.exe ${PROGRAM} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${STRIP} -o ${stage}/${name}/qm5ctl.exe ${CONSOLE} COMMAND_ERROR_IS_FATAL ANY)

# The README as a Windows text file: CRLF line ends, UTF-8 with a byte order
# mark so that every Notepad shows the Japanese texts.
file(READ ${SOURCE}/README.md readme)
string(REPLACE "\r\n" "\n" readme "${readme}")
string(REPLACE "\n" "\r\n" readme "${readme}")
string(ASCII 239 187 191 bom)
file(WRITE ${stage}/${name}/README.txt "${bom}${readme}")

file(REMOVE ${setup} ${zip})
execute_process(
    COMMAND ${MAKENSIS} -V2 -DVERSION=${VERSION} -DSTAGE=${stage}/${name}
            -DICON=${SOURCE}/packaging/qm5-demo.ico -DOUTFILE=${setup} ${SOURCE}/packaging/qm5-demo.nsi
    COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ${name}
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "${setup}")
message(STATUS "${zip}")
