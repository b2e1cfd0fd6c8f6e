Sub A
  Wait
End Sub
