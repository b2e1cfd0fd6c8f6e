Rem Old-style script without declarations: undeclared names are locals.
Sub Plant_Pump1_OnTimer
   count = count + 1 : text$ = "runs: " + Str$(count)
   n% = Len(text$) : Call Show(text$, n%)
   While n% > 0 : n% = n% - 2 : Wend
End Sub

Sub Show(t, n)
   Valve.text = t
   Valve.textcolor = IIfColor(n)
End Sub

Function IIfColor(n)
   If n > 10 Then IIfColor = RED Else IIfColor = BLUE
End Function
