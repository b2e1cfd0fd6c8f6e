Sub A
  If 1 Then
End Sub
