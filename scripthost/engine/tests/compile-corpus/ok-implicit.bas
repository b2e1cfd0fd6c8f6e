Sub A
  x = &HFF + &O17 + 1.5E2 - 70000 ^ 2 \ 3
  If x Then y = 1 Else y = 2
  Call B(x)
End Sub
Sub B(v)
  /* c */ Rem r
End Sub
