; The Windows service tarvexserver in the installer made by CPack's NSIS generator:
; registered at install (demand start, not started: the operator turns it on, as with
; the systemd unit), restarted by the service manager when it fails, and stopped and
; removed before the uninstaller removes the files. An upgrade or a reinstall keeps the
; options on the service's command line. The log folder, %ProgramData%\tarvex, is left alone.

!include LogicLib.nsh

!define TARVEX_SERVICE tarvexserver

; Stops the service if it runs. `net stop` returns once the service has stopped (or was
; not running, or does not exist), so that its executable is no longer held open.
!macro TarvexStopService
  nsExec::Exec '"$SYSDIR\net.exe" stop ${TARVEX_SERVICE}'
  Pop $0
!macroend

; The operator's options, set on the service's command line (its ImagePath, as `sc config
; tarvexserver binPath= ...` writes it): what follows the program there, the blanks before
; it dropped. Empty when the service is not registered or has none. The program is the
; quoted path up to its closing quote, or an unquoted one up to its ".exe".
Var TarvexRegisteredOptions
Function TarvexReadRegisteredOptions
  Push $0
  Push $1
  Push $2
  StrCpy $TarvexRegisteredOptions ""
  ReadRegStr $0 HKLM "SYSTEM\CurrentControlSet\Services\${TARVEX_SERVICE}" "ImagePath"
  StrCpy $1 $0 1
  ${If} $1 == '"'
    StrCpy $2 1
    ${Do}
      StrCpy $1 $0 1 $2
      IntOp $2 $2 + 1
      ${IfThen} $1 == "" ${|} ${ExitDo} ${|}
    ${LoopUntil} $1 == '"'
  ${Else}
    StrCpy $2 0
    ${Do}
      StrCpy $1 $0 4 $2
      IntOp $2 $2 + 1
      ${IfThen} $1 == "" ${|} ${ExitDo} ${|}
    ${LoopUntil} $1 == ".exe"
    IntOp $2 $2 + 3
  ${EndIf}
  ${If} $1 != ""
    StrCpy $0 $0 "" $2
    ${Do}
      StrCpy $1 $0 1
      ${If} $1 == " "
        StrCpy $0 $0 "" 1
      ${EndIf}
    ${LoopWhile} $1 == " "
    StrCpy $TarvexRegisteredOptions $0
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Points the registered service at this copy, its options kept (an upgrade or a
; reinstall), through the service manager's own call: Wine's sc.exe has no `config`.
; $0 is 0 on success.
!macro TarvexRepointService
  Push $1
  Push $2
  Push $3
  StrCpy $3 '"$INSTDIR\tarvexserver.exe"'
  ${If} $TarvexRegisteredOptions != ""
    StrCpy $3 "$3 $TarvexRegisteredOptions"
  ${EndIf}
  StrCpy $0 1
  ; SC_MANAGER_CONNECT, SERVICE_CHANGE_CONFIG; SERVICE_NO_CHANGE for the rest.
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r1'
  ${If} $1 != 0
    System::Call 'advapi32::OpenServiceW(p r1, w "${TARVEX_SERVICE}", i 2) p.r2'
    ${If} $2 != 0
      System::Call 'advapi32::ChangeServiceConfigW(p r2, i -1, i -1, i -1, w r3, p 0, p 0, p 0, p 0, p 0, p 0) i.r0'
      ${If} $0 != 0
        StrCpy $0 0
      ${Else}
        System::Call 'kernel32::GetLastError() i.r0'
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r2)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
!macroend

!macro TarvexRegisterService
  !insertmacro TarvexStopService
  Call TarvexReadRegisteredOptions
  nsExec::Exec '"$SYSDIR\sc.exe" create ${TARVEX_SERVICE} binPath= "\"$INSTDIR\tarvexserver.exe\"" start= demand DisplayName= "tarvex IPv4-to-IPv6 bridge"'
  Pop $0
  ${If} $0 != 0
    ; Already registered by an earlier installation: point it at this copy and keep the
    ; start type and the options the operator chose.
    !insertmacro TarvexRepointService
  ${EndIf}
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "The service ${TARVEX_SERVICE} could not be registered (error $0)." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  nsExec::Exec '"$SYSDIR\sc.exe" description ${TARVEX_SERVICE} "Gives every IPv4-only TCP listener of this host an IPv6 bridge. Log: %ProgramData%\tarvex\tarvexserver.log"'
  Pop $0
  ; Restart after a failure: 5 s, then 5 s, then a minute; the count starts again after a
  ; day without failures. The flag makes a stop with a non-zero exit code count as a
  ; failure too, not only the end of the process.
  nsExec::Exec '"$SYSDIR\sc.exe" failure ${TARVEX_SERVICE} reset= 86400 actions= restart/5000/restart/5000/restart/60000'
  Pop $0
  nsExec::Exec '"$SYSDIR\sc.exe" failureflag ${TARVEX_SERVICE} 1'
  Pop $0
!macroend

!macro TarvexRemoveService
  !insertmacro TarvexStopService
  nsExec::Exec '"$SYSDIR\sc.exe" delete ${TARVEX_SERVICE}'
  Pop $0
!macroend
