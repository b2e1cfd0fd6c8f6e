' Tank level display: colours the tank by level and shows the value.
Const HIGH_LIMIT = 80, LOW_LIMIT = 20

Sub Plant_Pump1_OnTimer()
   Dim v As Double
   v = Level
   If v >= HIGH_LIMIT Then
      this.fillcolor = RED
   ElseIf v <= LOW_LIMIT Then
      this.fillcolor = YELLOW
   Else
      this.fillcolor = GREEN
   End If
   Valve.text = Format2(v) & " %"
End Sub

Private Function Format2(ByVal x As Double) As String
   Format2 = CStr(Int(x * 100 + 0.5) / 100)
End Function
