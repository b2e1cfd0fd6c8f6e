Sub A
  x = &H123456789
End Sub
