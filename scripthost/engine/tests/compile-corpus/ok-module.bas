Option Explicit
Const K = 3, S$ = "a""b"
Dim g As GraphicObject, t As RTDBObject, a(2, 3) As Long
Public Sub Main()
  Set g = Nothing
  Set t = Init
  t = t + 1
  g.left = K * 2
  g.c("x").move 1, 2
  Wait 5
  a(1, 2) = Len(S$)
  Print Twice(2); g.name
End Sub
Private Function Twice(ByVal n As Integer) As Long
  Twice = n * 2
End Function
