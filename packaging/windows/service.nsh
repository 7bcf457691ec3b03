; The Windows service tarvexserver in the installer made by CPack's NSIS generator:
; registered at install (demand start, not started: the operator turns it on, as with
; the systemd unit), restarted by the service manager when it fails, and stopped and
; removed before the uninstaller removes the files. The log folder,
; %ProgramData%\tarvex, is left alone.

!include LogicLib.nsh

!define TARVEX_SERVICE tarvexserver

; Stops the service if it runs. `net stop` returns once the service has stopped (or was
; not running, or does not exist), so that its executable is no longer held open.
!macro TarvexStopService
  nsExec::Exec '"$SYSDIR\net.exe" stop ${TARVEX_SERVICE}'
  Pop $0
!macroend

!macro TarvexRegisterService
  !insertmacro TarvexStopService
  nsExec::Exec '"$SYSDIR\sc.exe" create ${TARVEX_SERVICE} binPath= "\"$INSTDIR\tarvexserver.exe\"" start= demand DisplayName= "tarvex IPv4-to-IPv6 bridge"'
  Pop $0
  ${If} $0 != 0
    ; Already registered by an earlier installation: point it at this copy and keep the
    ; start type the operator chose.
    nsExec::Exec '"$SYSDIR\sc.exe" config ${TARVEX_SERVICE} binPath= "\"$INSTDIR\tarvexserver.exe\""'
    Pop $0
  ${EndIf}
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "The service ${TARVEX_SERVICE} could not be registered (sc.exe: $0)." /SD IDOK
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
