Dim g As GraphicObject
Sub A
  Set g = 1
End Sub
