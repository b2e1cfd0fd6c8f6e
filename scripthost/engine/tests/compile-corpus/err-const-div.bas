Const K = 1 / 0
