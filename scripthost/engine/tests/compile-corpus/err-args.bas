Sub A
  Wait 1, 2, 3
End Sub
