Sub A
  x = 1 +* 2
End Sub
