Dim g As GraphicObject
Sub A
  x = g.nosuch
End Sub
