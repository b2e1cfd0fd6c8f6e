  
' comment only
Rem x
