Dim g As GraphicObject
Sub A
  g.nosuch
End Sub
