Sub A
  x = "abc
End Sub
