; The installer of Kelloma Server for one Windows user, made with makensis by scripts/package-windows:
;   makensis -INPUTCHARSET UTF8 -DVERSION=<x.y.z> -DSTAGE=<folder> -DOUTFILE=<setup.exe> THIS
; STAGE holds what the portable ZIP holds: kelloma-server.exe, README.txt and licenses\*.txt.
;
; Installs without administrator rights into %LOCALAPPDATA%\Programs\Kelloma Server (another
; folder with /D=<folder>, the last argument), adds a Start-menu shortcut and an entry in the
; user's list of installed programs, and offers two optional parts:
;   - Start with Windows: the Run value "KellomaServer" = the quoted path of the installed .exe,
;     the value the server's own autostart switch writes. Preselected when the value exists, so
;     an upgrade keeps the user's choice; unselected, the value is removed.
;   - Firewall rules: inbound TCP 1339 (HTTP) and UDP 13399 (discovery) for the installed .exe on
;     private networks, added with netsh in one elevated step; the UAC prompt is the only request
;     for administrator rights, and declining it only skips the rules. Preselected unless rules
;     of this name exist already.
; Silent (/S), the optional parts follow /AUTOSTART=0|1 and /FIREWALL=0|1; without them autostart
; stays as it was and no firewall step runs, so a silent install never raises a UAC prompt unless
; asked to. An installer whose program is running stops with a message (silent: exit status 2)
; instead of leaving a half-replaced program.
;
; The uninstaller (/S for silent) removes the program, the shortcut, the Run value, the firewall
; rules (through the same elevated step; silent only with /FIREWALL=1) and the entry, and keeps
; the data directory %USERPROFILE%\.local\share\kelloma.

Unicode true
; The program is x64 only; a 64-bit installer also runs where only 64-bit Wine is installed.
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "define VERSION, STAGE and OUTFILE (see the comment at the top)"
!endif
!ifndef STAGE
  !error "define VERSION, STAGE and OUTFILE (see the comment at the top)"
!endif
!ifndef OUTFILE
  !error "define VERSION, STAGE and OUTFILE (see the comment at the top)"
!endif

!define APP "Kelloma Server"
!define PUBLISHER "Kelloma"
!define EXE "kelloma-server.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KellomaServer"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "KellomaServer"
!define FIREWALL_RULE "Kelloma Server"
!define HTTP_PORT 1339
!define DISCOVERY_PORT 13399

Name "${APP}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_SMALLDESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The first language is the one used when the user's own is neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${APP}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${APP} ${VERSION} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}"

LangString SEC_PROGRAM ${LANG_ENGLISH} "${APP}"
LangString SEC_PROGRAM ${LANG_SIMPCHINESE} "${APP}"
LangString DESC_PROGRAM ${LANG_ENGLISH} "The server, a Start-menu shortcut and the uninstaller."
LangString DESC_PROGRAM ${LANG_SIMPCHINESE} "服务器程序、开始菜单快捷方式和卸载程序。"
LangString SEC_AUTOSTART ${LANG_ENGLISH} "Start with Windows"
LangString SEC_AUTOSTART ${LANG_SIMPCHINESE} "开机自启"
LangString DESC_AUTOSTART ${LANG_ENGLISH} "Start ${APP} in the tray when you sign in to Windows."
LangString DESC_AUTOSTART ${LANG_SIMPCHINESE} "登录 Windows 时在托盘中启动 ${APP}。"
LangString SEC_FIREWALL ${LANG_ENGLISH} "Allow the headset through the firewall"
LangString SEC_FIREWALL ${LANG_SIMPCHINESE} "允许头显穿过防火墙"
LangString DESC_FIREWALL ${LANG_ENGLISH} "Windows Firewall rules for TCP ${HTTP_PORT} and UDP ${DISCOVERY_PORT} on private networks. Asks for administrator rights."
LangString DESC_FIREWALL ${LANG_SIMPCHINESE} "在专用网络上为 TCP ${HTTP_PORT} 和 UDP ${DISCOVERY_PORT} 添加 Windows 防火墙规则。需要管理员权限。"
LangString RUNNING ${LANG_ENGLISH} "${APP} is running. Quit it from its tray icon, then choose Retry."
LangString RUNNING ${LANG_SIMPCHINESE} "${APP} 正在运行。请从托盘图标菜单退出，然后点击“重试”。"
LangString FIREWALL_ASK ${LANG_ENGLISH} "Asking for administrator rights to change the firewall rules..."
LangString FIREWALL_ASK ${LANG_SIMPCHINESE} "正在请求管理员权限以修改防火墙规则……"
LangString FIREWALL_ADDED ${LANG_ENGLISH} "Firewall rules added for TCP ${HTTP_PORT} and UDP ${DISCOVERY_PORT}."
LangString FIREWALL_ADDED ${LANG_SIMPCHINESE} "已添加 TCP ${HTTP_PORT} 和 UDP ${DISCOVERY_PORT} 的防火墙规则。"
LangString FIREWALL_NOT_ADDED ${LANG_ENGLISH} "The firewall rules were not added. The README says how to allow the headset."
LangString FIREWALL_NOT_ADDED ${LANG_SIMPCHINESE} "未添加防火墙规则。允许头显访问的方法见 README。"
LangString FIREWALL_KEPT ${LANG_ENGLISH} "The firewall rules named ${FIREWALL_RULE} are kept (run the uninstaller with /FIREWALL=1 to remove them)."
LangString FIREWALL_KEPT ${LANG_SIMPCHINESE} "保留了名为 ${FIREWALL_RULE} 的防火墙规则（以 /FIREWALL=1 运行卸载程序可将其删除）。"
LangString FIREWALL_NOT_REMOVED ${LANG_ENGLISH} "The firewall rules named ${FIREWALL_RULE} were not removed."
LangString FIREWALL_NOT_REMOVED ${LANG_SIMPCHINESE} "未能删除名为 ${FIREWALL_RULE} 的防火墙规则。"
LangString DATA_KEPT ${LANG_ENGLISH} "Your settings and caches stay in $PROFILE\.local\share\kelloma."
LangString DATA_KEPT ${LANG_SIMPCHINESE} "设置和缓存保留在 $PROFILE\.local\share\kelloma。"

; ---------------------------------------------------------------------------------------------
; Shared by the installer and the uninstaller (un. copies)

!macro SHARED_FUNCTIONS UN
; Aborts while the installed program runs (Windows keeps a running .exe open, so it can be
; neither replaced nor deleted); the user may quit it and retry. A program quit just before (from
; its tray, or by an upgrade's caller) may take a moment to end: it gets a few seconds first.
Function ${UN}EnsureNotRunning
  StrCpy $1 0
  retry:
  IfFileExists "$INSTDIR\${EXE}" 0 done
  ClearErrors
  FileOpen $0 "$INSTDIR\${EXE}" a
  ${If} ${Errors}
    ${If} $1 < 20
      IntOp $1 $1 + 1
      Sleep 250
      Goto retry
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(RUNNING)" /SD IDCANCEL IDRETRY retry
    Abort "$(RUNNING)"
  ${EndIf}
  FileClose $0
  done:
FunctionEnd

; Pushes 1 when netsh lists a firewall rule named FIREWALL_RULE, else 0. Listing needs no
; elevation. The name must appear in the output, not only the exit status be 0: a netsh without
; the advfirewall context (Wine's) answers 0 and prints nothing.
Function ${UN}FirewallRulesPresent
  nsExec::ExecToStack '"$SYSDIR\netsh.exe" advfirewall firewall show rule name="${FIREWALL_RULE}"'
  Pop $0
  Pop $1
  StrCpy $2 0
  StrCmp $0 0 0 done
  StrLen $3 "${FIREWALL_RULE}"
  StrCpy $4 0
  search:
    StrCpy $5 $1 $3 $4
    StrCmp $5 "" done
    StrCmp $5 "${FIREWALL_RULE}" 0 +3
      StrCpy $2 1
      Goto done
    IntOp $4 $4 + 1
    Goto search
  done:
  Push $2
FunctionEnd

; Runs netsh commands (given on the stack, joined with " & ") in one elevated command prompt:
; one UAC prompt for all of them. Refusing the prompt runs nothing; netsh's statuses do not come
; back through the prompt, so callers list the rules afterwards to learn the outcome.
Function ${UN}RunElevatedNetsh
  Pop $0
  ; cmd /s /c "…" takes the text between the outer quotes as it is, inner quotes included.
  ExecShellWait "runas" "$SYSDIR\cmd.exe" '/s /c "$0"' SW_HIDE
FunctionEnd
!macroend
!insertmacro SHARED_FUNCTIONS ""
!insertmacro SHARED_FUNCTIONS "un."

!define NETSH '"$SYSDIR\netsh.exe" advfirewall firewall'
!define DELETE_RULES '${NETSH} delete rule name="${FIREWALL_RULE}"'

Var FirewallOption ; the value of /FIREWALL=, empty when not given

; ---------------------------------------------------------------------------------------------
; Installer

Section "$(SEC_PROGRAM)" SecProgram
  SectionIn RO
  Call EnsureNotRunning
  SetOutPath "$INSTDIR"
  File "${STAGE}\${EXE}"
  File "${STAGE}\README.txt"
  ; Replaced whole, so licences of libraries an older version linked do not linger.
  RMDir /r "$INSTDIR\licenses"
  SetOutPath "$INSTDIR\licenses"
  File "${STAGE}\licenses\*.txt"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${EXE}"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "$(SEC_AUTOSTART)" SecAutostart
  ; Quoted, as the server writes it, so that a path with spaces stays one program.
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE}"'
SectionEnd

Section "$(SEC_FIREWALL)" SecFirewall
  DetailPrint "$(FIREWALL_ASK)"
  ; Removing first makes a repeated install replace the rules instead of adding copies.
  StrCpy $0 '${DELETE_RULES}'
  StrCpy $1 'dir=in action=allow profile=private program="$INSTDIR\${EXE}"'
  StrCpy $0 '$0 & ${NETSH} add rule name="${FIREWALL_RULE}" $1 protocol=TCP localport=${HTTP_PORT}'
  StrCpy $0 '$0 & ${NETSH} add rule name="${FIREWALL_RULE}" $1 protocol=UDP localport=${DISCOVERY_PORT}'
  Push $0
  Call RunElevatedNetsh
  Call FirewallRulesPresent
  Pop $0
  ${If} $0 == 1
    DetailPrint "$(FIREWALL_ADDED)"
  ${Else}
    DetailPrint "$(FIREWALL_NOT_ADDED)"
  ${EndIf}
SectionEnd

Section "-AutostartOff"
  ${IfNot} ${SectionIsSelected} ${SecAutostart}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "$(DESC_PROGRAM)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecAutostart} "$(DESC_AUTOSTART)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecFirewall} "$(DESC_FIREWALL)"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; Selects section $0 when $1 is 1, unselects it otherwise.
Function SelectWhen
  ${If} $1 == 1
    !insertmacro SelectSection $0
  ${Else}
    !insertmacro UnselectSection $0
  ${EndIf}
FunctionEnd

Function .onInit
  ${GetParameters} $R0

  ReadRegStr $1 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $1 != ""
    StrCpy $1 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART=" $2
  ${IfNot} ${Errors}
    StrCpy $1 $2
  ${EndIf}
  StrCpy $0 ${SecAutostart}
  Call SelectWhen

  ClearErrors
  ${GetOptions} $R0 "/FIREWALL=" $FirewallOption
  ${If} $FirewallOption != ""
    StrCpy $1 $FirewallOption
  ${ElseIf} ${Silent}
    StrCpy $1 0
  ${Else}
    Call FirewallRulesPresent
    Pop $1
    IntOp $1 1 - $1
  ${EndIf}
  StrCpy $0 ${SecFirewall}
  Call SelectWhen
FunctionEnd

; ---------------------------------------------------------------------------------------------
; Uninstaller

Section "Uninstall"
  Call un.EnsureNotRunning
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\README.txt"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only when empty: files the user put there stay.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"

  Call un.FirewallRulesPresent
  Pop $R0
  ; Asking is the default when someone watches; silent, only /FIREWALL=1 asks.
  StrCpy $R1 0
  ${If} $FirewallOption == 1
    StrCpy $R1 1
  ${ElseIf} $FirewallOption == ""
  ${AndIfNot} ${Silent}
    StrCpy $R1 1
  ${EndIf}
  ${If} $R0 == 1
    ${If} $R1 == 1
      DetailPrint "$(FIREWALL_ASK)"
      Push '${DELETE_RULES}'
      Call un.RunElevatedNetsh
      Call un.FirewallRulesPresent
      Pop $R0
      ${If} $R0 == 1
        DetailPrint "$(FIREWALL_NOT_REMOVED)"
      ${EndIf}
    ${Else}
      DetailPrint "$(FIREWALL_KEPT)"
    ${EndIf}
  ${EndIf}

  DeleteRegKey HKCU "${UNINST_KEY}"
  DetailPrint "$(DATA_KEPT)"
SectionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/FIREWALL=" $FirewallOption
FunctionEnd
