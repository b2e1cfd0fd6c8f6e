Option Explicit
/* Start and stop buttons of a pump group: the array tag holds one
   element per pump. */
Dim selected As Integer

Sub Plant_Pump1_OnClick()
   Dim i As Integer
   LockRTDB
   For i = 1 To 4
      If Pumps(i) = 0 Then
         Pumps(i) = 1
         selected = i
         Exit For
      End If
   Next i
   UnlockRTDB
   Select Case selected
      Case 0
         window.title = "no pump free"
      Case 1 To 2
         window.title = "pump " & selected & " (north)"
      Case Else
         window.title = "pump " & selected & " (south)"
   End Select
End Sub

Sub Plant_Pump1_OnKey(ByVal key As Integer)
   Do While key > 0
      key = key - 1
      this.left = this.left + 5
   Loop
   If this.width < 10 Then this.width = 10 Else this.rotate 90, this.left, this.bottom
End Sub
