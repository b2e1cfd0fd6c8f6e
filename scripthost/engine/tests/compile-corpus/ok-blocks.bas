Sub A
  Dim i, s
  For i = 10 To 1 Step -1
    If i Mod 2 = 0 Then
      s = s & i
    ElseIf i = 3 Then
      Exit For
    Else
      s = Mid$(s, 1, 2)
    End If
  Next i
  Do Until i > 3: i = i + 1: Loop
  While i > 0: i = i - 1: Wend
  Select Case i
    Case 1, 2 To 4, Is >= 9
      Error 5
    Case Else
  End Select
End Sub
