Dim g As GraphicObject
Sub A
  x = g + 1
End Sub
