Sub A
  Wait t:=1
End Sub
