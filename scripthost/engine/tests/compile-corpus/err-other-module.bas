Sub Main
  Module1.Foo 1
End Sub
