Option Explicit
Sub A
  y = 1
End Sub
