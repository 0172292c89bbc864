; total filament weight [g] : 3.5,1.2
; filament_colour = #FF0000;#00FF00
; filament_type = PLA;PETG
T0
G1 X1 E2.5
M83
T1
G1 E-1
G1 E3 ; wipe
G92 E0
M82
G1 E10
