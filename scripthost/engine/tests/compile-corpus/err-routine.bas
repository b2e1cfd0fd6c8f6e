Sub A
  x = Nope(1)
End Sub
