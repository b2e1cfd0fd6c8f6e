SELECT K,
	V
 FROM T
 WHERE K = 1; ; ;SELECT V FROM T WHERE V = "--not a comment";