Const K = (7 \ 2) Mod 2 + 1.5, T = "a" & "b"
Sub X
  Dim s
  s = T & K
End Sub
