Dim g As Gadget
