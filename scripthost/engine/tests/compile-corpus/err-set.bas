Dim g As GraphicObject
Sub A
  g = g
End Sub
