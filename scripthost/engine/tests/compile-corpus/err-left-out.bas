Sub A
  GoTo x
End Sub
