Sub A
  x = 1 _ 2
End Sub
