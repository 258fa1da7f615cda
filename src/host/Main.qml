import Quarlo

QuarloApp {}
