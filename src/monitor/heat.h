// CPU temperature reader.
#pragma once

int heat_tem();
