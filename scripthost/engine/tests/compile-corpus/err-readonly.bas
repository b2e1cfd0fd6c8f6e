Dim g As GraphicObject
Sub A
  g.name = 1
End Sub
