; The Windows installer of QM5 Demo, built by `make package-windows`
; (makensis from Debian's nsis package, run by cmake/WindowsPackage.cmake).
;
;   makensis -DVERSION=1.0.0 -DSTAGE=<folder with qm5-demo.exe, qm5ctl.exe and README.txt>
;            -DICON=<qm5-demo.ico> -DOUTFILE=<setup.exe> qm5-demo.nsi
;
; Run by an administrator (or elevated) it installs for all users into
; Program Files\QM5 Demo with the uninstall entry under HKLM; run by a user
; who cannot be elevated it installs for that user only, into
; %LOCALAPPDATA%\Programs\QM5 Demo with the entry under HKCU, unless QM5
; Demo is installed for all users: only an administrator updates that one.
; Either way:
; one Start-menu shortcut "QM5 Demo", no desktop shortcut, and an entry in
; "Apps & features". Running it again over an installation upgrades it in
; place (same folder, same single entry). /S installs and uninstalls
; silently; /D=<folder> picks the folder (last on the command line).
;
; Exit codes: 0 done, 1 cancelled by the user, 2 refused (QM5 Demo is
; running, a file to replace or remove is in use, the folder cannot be
; written, or rights are missing: a user who is not an administrator over
; an installation for all users).

Unicode true
Target amd64-unicode

!ifndef VERSION | STAGE | ICON | OUTFILE
  !error "makensis needs -DVERSION, -DSTAGE, -DICON and -DOUTFILE"
!endif

!define APP "QM5 Demo"
!define EXE "qm5-demo.exe"
; The command-line program, beside it.
!define CTL "qm5ctl.exe"
!define PUBLISHER "QM5 Demo developers"
!define UNINSTALLER "uninstall.exe"
!define SHORTCUT "$SMPROGRAMS\${APP}.lnk"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
; What the running program holds: its single-instance mutex and the title
; of its application window, whose class the program's source names.
!define INSTANCE "QM5_Demo"
!searchparse /file "${__FILEDIR__}/../platform/instance/SingleInstanceWin32.h" \
  'kApplicationWindowClass[] = L"' WINDOW_CLASS '";'

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
${StrStr}

Name "${APP}"
OutFile "${OUTFILE}"
RequestExecutionLevel highest
ManifestDPIAware true
SetCompressor /SOLID lzma
AllowSkipFiles off
ShowInstDetails show
ShowUninstDetails show
BrandingText "${APP} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${APP}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${APP} ${VERSION} Setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_NOAUTOCLOSE
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The pages follow the system's language: Japanese on a Japanese system,
; English (the first one) everywhere else.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Japanese"

LangString MsgRunning ${LANG_ENGLISH} "QM5 Demo is running.$\r$\n$\r$\nQuit QM5 Demo, then choose Retry."
LangString MsgRunning ${LANG_JAPANESE} "QM5 Demo が実行中です。$\r$\n$\r$\nQM5 Demo を終了してから「再試行」を選んで下さい。"
LangString MsgNoWrite ${LANG_ENGLISH} "Setup cannot write into the folder$\r$\n$INSTDIR$\r$\n$\r$\nChoose a folder you may write to, or run setup as an administrator."
LangString MsgNoWrite ${LANG_JAPANESE} "次のフォルダに書き込めません。$\r$\n$INSTDIR$\r$\n$\r$\n書き込めるフォルダを選ぶか、管理者としてセットアップを実行して下さい。"
LangString MsgBadFolder ${LANG_ENGLISH} "The folder given with /D= cannot be used:$\r$\n$0"
LangString MsgBadFolder ${LANG_JAPANESE} "/D= で指定されたフォルダは使えません。$\r$\n$0"
LangString MsgNoStartMenu ${LANG_ENGLISH} "The Start-menu shortcut could not be made in$\r$\n$SMPROGRAMS$\r$\n$\r$\nQM5 Demo is installed; start it from$\r$\n$INSTDIR\${EXE}"
LangString MsgNoStartMenu ${LANG_JAPANESE} "スタートメニューのショートカットを作れませんでした。$\r$\n$SMPROGRAMS$\r$\n$\r$\nQM5 Demo はインストールされています。次のファイルから起動して下さい。$\r$\n$INSTDIR\${EXE}"
LangString MsgInUseRemove ${LANG_ENGLISH} "$INSTDIR\$0 is in use and cannot be removed.$\r$\n$\r$\nEnd what uses it (QM5 Demo or qm5ctl, also in another user's session), then remove QM5 Demo again. Nothing has been removed."
LangString MsgInUseRemove ${LANG_JAPANESE} "$INSTDIR\$0 は使用中のため削除できません。$\r$\n$\r$\n使用しているもの (QM5 Demo または qm5ctl、他のユーザーのセッションのものも) を終了してから、もう一度削除して下さい。何も削除されていません。"
LangString MsgInUseReplace ${LANG_ENGLISH} "$INSTDIR\$0 is in use and cannot be replaced.$\r$\n$\r$\nEnd what uses it (QM5 Demo or qm5ctl, with Ctrl+C in its console window; also in another user's session), then choose Retry."
LangString MsgInUseReplace ${LANG_JAPANESE} "$INSTDIR\$0 は使用中のため置き換えられません。$\r$\n$\r$\n使用しているもの (QM5 Demo または qm5ctl (コンソールで Ctrl+C)、他のユーザーのセッションのものも) を終了してから「再試行」を選んで下さい。"
LangString MsgAdminUpdates ${LANG_ENGLISH} "QM5 Demo is installed for all users in$\r$\n$1$\r$\n$\r$\nOnly an administrator can update it: ask one to run this setup. Nothing has been installed."
LangString MsgAdminUpdates ${LANG_JAPANESE} "QM5 Demo はすべてのユーザー用に次のフォルダにインストールされています。$\r$\n$1$\r$\n$\r$\n更新できるのは管理者だけです。管理者にこのセットアップの実行を依頼して下さい。何もインストールされていません。"
LangString MsgNeedsAdmin ${LANG_ENGLISH} "QM5 Demo is installed for all users. Removing it needs administrator rights."
LangString MsgNeedsAdmin ${LANG_JAPANESE} "QM5 Demo はすべてのユーザー用にインストールされています。削除には管理者の権限が必要です。"

Var AllUsers

; A file that is there but cannot be opened for writing (a running program
; is such a file): its name to $0, and on to the label done.
!macro FailIfInUse name
  ${If} ${FileExists} "$INSTDIR\${name}"
    ClearErrors
    FileOpen $1 "$INSTDIR\${name}" a
    ${If} ${Errors}
      StrCpy $0 "${name}"
      Goto done
    ${EndIf}
    FileClose $1
  ${EndIf}
!macroend

; The checks that the installer and the uninstaller share.
!macro DefineChecks prefix
; True (1) in $0 while a copy of QM5 Demo runs: its mutex exists (one that
; a copy with other rights made denies access, and is there all the same) or
; its application window is up. Another program's window of the same title
; does not count.
Function ${prefix}IsRunning
  Push $1
  Push $2
  StrCpy $0 0
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE}") p .r1 ?e'
  Pop $2
  ${If} $1 P<> 0
    System::Call 'kernel32::CloseHandle(p r1)'
    StrCpy $0 1
  ${ElseIf} $2 = 5 ; ERROR_ACCESS_DENIED
    StrCpy $0 1
  ${EndIf}
  FindWindow $1 "${WINDOW_CLASS}" "${INSTANCE}"
  ${If} $1 P<> 0
    StrCpy $0 1
  ${EndIf}
  Pop $2
  Pop $1
FunctionEnd

; Asks the user to quit QM5 Demo while it runs; aborts (exit code 2) when
; they cancel, and at once in a silent run.
Function ${prefix}RefuseWhileRunning
  Push $0
  ${Do}
    Call ${prefix}IsRunning
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONSTOP "$(MsgRunning)" /SD IDCANCEL IDRETRY +2
    Abort
  ${Loop}
  Pop $0
FunctionEnd

; The name of the first file of the installation that is in use (a program
; that runs, in any session) in $0, or "" when every one can be replaced or
; removed. Checked before anything changes, so that neither an upgrade nor
; the uninstaller stops half-way.
Function ${prefix}FileInUse
  Push $1
  StrCpy $0 ""
  !insertmacro FailIfInUse "${CTL}"
  !insertmacro FailIfInUse "${EXE}"
  !insertmacro FailIfInUse "README.txt"
  done:
  Pop $1
FunctionEnd
!macroend
!insertmacro DefineChecks ""
!insertmacro DefineChecks "un."

; All users when the installer has administrator rights, else this user.
; An installation for all users is updated in place or not at all: a second
; one for this user alone would give a second entry and shortcut. Who is no
; administrator, or may not write its entry, is told to ask one (silently:
; exit code 2), before anything changes.
Function ChooseScope
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 == "Admin"
    StrCpy $AllUsers 1
    SetShellVarContext all
  ${Else}
    StrCpy $AllUsers 0
    SetShellVarContext current
  ${EndIf}
  ReadRegStr $1 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $1 != ""
    ; HKEY_LOCAL_MACHINE as the 64-bit handle value; KEY_SET_VALUE in the
    ; 64-bit view, where the entry is.
    System::Call 'advapi32::RegOpenKeyExW(p -2147483646, w "${UNINST_KEY}", i 0, i 0x0102, *p .r2) i .r0'
    ${If} $0 = 0
      System::Call 'advapi32::RegCloseKey(p r2)'
    ${EndIf}
    ${If} $AllUsers = 0
    ${OrIf} $0 <> 0
      MessageBox MB_OK|MB_ICONSTOP "$(MsgAdminUpdates)" /SD IDOK
      Abort
    ${EndIf}
  ${EndIf}
FunctionEnd

; 1 in $0 when files can be made in $INSTDIR (made if missing); a folder
; made only for the test is removed again.
Function CanWrite
  Push $1
  StrCpy $1 0
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $1 1
  ${EndIf}
  StrCpy $0 0
  ClearErrors
  CreateDirectory "$INSTDIR"
  FileOpen $0 "$INSTDIR\qm5-demo-setup.tmp" w
  ${IfNot} ${Errors}
    FileClose $0
    Delete "$INSTDIR\qm5-demo-setup.tmp"
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  ${If} $1 = 1
    RMDir "$INSTDIR"
  ${EndIf}
  Pop $1
FunctionEnd

Function .onInit
  Call ChooseScope
  ; An installation already there is upgraded in its own folder, unless
  ; the command line names one (/D=). A folder the installer deems invalid
  ; (a file on its way, say) arrives as none: refuse it rather than put the
  ; program somewhere else.
  ${If} $INSTDIR == ""
    System::Call 'kernel32::GetCommandLineW() w .r0'
    ${StrStr} $0 $0 " /D="
    ${If} $0 != ""
      StrCpy $0 $0 "" 4
      MessageBox MB_OK|MB_ICONSTOP "$(MsgBadFolder)" /SD IDOK
      Abort
    ${EndIf}
    ReadRegStr $INSTDIR SHCTX "${UNINST_KEY}" "InstallLocation"
  ${EndIf}
  ${If} $INSTDIR == ""
    ${If} $AllUsers = 1
      StrCpy $INSTDIR "$PROGRAMFILES64\${APP}"
    ${Else}
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${APP}"
    ${EndIf}
  ${EndIf}
  Call RefuseWhileRunning
FunctionEnd

Function DirectoryLeave
  Call CanWrite
  ${If} $0 = 0
    MessageBox MB_OK|MB_ICONSTOP "$(MsgNoWrite)"
    Abort
  ${EndIf}
FunctionEnd

Section "QM5 Demo"
  SectionIn RO
  ; Checked again here: a silent run has no pages, and the program may have
  ; been started since.
  Call RefuseWhileRunning
  Call CanWrite
  ${If} $0 = 0
    MessageBox MB_OK|MB_ICONSTOP "$(MsgNoWrite)" /SD IDOK
    Abort
  ${EndIf}

  ; A program that runs (qm5ctl with a log in a console, QM5 Demo in
  ; another user's session) cannot be replaced: ask before anything is
  ; copied, so that an upgrade never stops half-way.
  ${Do}
    Call FileInUse
    ${If} $0 == ""
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONSTOP "$(MsgInUseReplace)" /SD IDCANCEL IDRETRY +2
    Abort
  ${Loop}

  ; Files first, the uninstaller next, the entry in the system last: an
  ; abort on the way leaves the previous installation (or none) working.
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${STAGE}/${EXE}"
  File "${STAGE}/${CTL}"
  File "${STAGE}/README.txt"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ClearErrors
  CreateDirectory "$SMPROGRAMS"
  CreateShortCut "${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  ${If} ${Errors}
    DetailPrint "$(MsgNoStartMenu)"
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(MsgNoStartMenu)" /SD IDOK
  ${EndIf}

  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "${APP}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD SHCTX "${UNINST_KEY}" "EstimatedSize" $0
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  ; The scope the installer chose: all users when the machine-wide entry
  ; points at this folder.
  ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    StrCpy $AllUsers 1
    SetShellVarContext all
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "Admin"
      MessageBox MB_OK|MB_ICONSTOP "$(MsgNeedsAdmin)" /SD IDOK
      Abort
    ${EndIf}
  ${Else}
    StrCpy $AllUsers 0
    SetShellVarContext current
  ${EndIf}
  Call un.RefuseWhileRunning
FunctionEnd

Section "Uninstall"
  Call un.RefuseWhileRunning
  ; Every file is checked before the first one goes (a log may be running
  ; in a console, the program in another user's session): while one cannot
  ; go, everything stays and the installation keeps working and can be
  ; removed later.
  Call un.FileInUse
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONSTOP "$(MsgInUseRemove)" /SD IDOK
    Abort
  ${EndIf}
  Delete "$INSTDIR\${CTL}"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\README.txt"
  Delete "${SHORTCUT}"
  DeleteRegKey SHCTX "${UNINST_KEY}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
SectionEnd
